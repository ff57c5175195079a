// Prints, as one JSON document, what a standard HLS parser makes of each
// playlist file named on the command line: {"<file>": <manifest>, ...}.
import { readFileSync } from "node:fs";
import { Parser } from "m3u8-parser";

const out = {};
for (const file of process.argv.slice(2)) {
  const parser = new Parser();
  const warnings = [];
  parser.on("warn", (w) => warnings.push(w.message));
  parser.push(readFileSync(file, "utf8"));
  parser.end();
  out[file] = { ...parser.manifest, warnings };
}
process.stdout.write(JSON.stringify(out));
