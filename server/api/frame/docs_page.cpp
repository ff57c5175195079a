/*
 * Builds the HTML page of the API documentation by filling placeholders in a fixed template.
 * docs_page copies the template, then has replace_all put the escaped title and the escaped
 * document URL in place of their marks. The server's part ends there: the script in the page
 * fetches the document from that URL in the browser and draws the list of operations and schemas.
 * A change to the API therefore shows up through the document, without a change to the template.
 */
#include "api/frame/docs_page.h"

#include "base/markup.h"

namespace vc::api {
namespace {

// The raw string's PAGE delimiter lets the markup and script use quotes and backslashes as they
// are. The script flattens paths and methods into one list and groups it by each operation's first
// tag, or "other" without tags. The filter compares lowercase text: GET /api/events becomes
// "/api/events events live server events (sse) system", so typing "SSE" finds it. Text from the
// document goes in through textContent, so markup in a summary is shown as text. A failed fetch or
// unreadable JSON replaces the list with a message.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
body{font:15px/1.45 system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
header{background:#1d2330;color:#fff;padding:14px 24px}
header h1{margin:0;font-size:20px}
main{max-width:1100px;margin:0 auto;padding:16px 24px}
input{width:100%;padding:8px;font:inherit;margin:8px 0 16px;box-sizing:border-box}
details{background:#fff;border:1px solid #d9dde4;border-radius:6px;margin:6px 0}
summary{cursor:pointer;padding:8px 12px;display:flex;gap:12px;align-items:baseline}
.m{font:600 12px monospace;padding:2px 6px;border-radius:4px;color:#fff;min-width:52px;text-align:center}
.get{background:#2f7d4f}.post{background:#2b5fa8}.put{background:#9a6a12}.patch{background:#6a4aa8}.delete{background:#a8322b}
.p{font-family:monospace}.s{color:#59616f}.tag{font-size:12px;color:#59616f}
.body{padding:0 14px 12px}pre{background:#f0f2f5;padding:10px;overflow:auto;border-radius:4px;font-size:13px}
h2{font-size:17px;margin:22px 0 6px}
</style>
</head>
<body>
<header><h1>@TITLE@</h1><div id="version"></div></header>
<main>
<input id="filter" placeholder="Filter by path, operation id, summary or tag" autofocus>
<div id="ops">Loading the API document…</div>
</main>
<script>
(function(){
  var docUrl = "@DOC@";
  function el(tag, cls, text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!=null)e.textContent=text;return e;}
  function pretty(v){return JSON.stringify(v,null,2);}
  fetch(docUrl).then(function(r){return r.json();}).then(function(doc){
    document.getElementById("version").textContent = "Version " + ((doc.info||{}).version||"");
    var list=[];
    Object.keys(doc.paths||{}).forEach(function(path){
      var item=doc.paths[path];
      Object.keys(item).forEach(function(method){list.push({path:path,method:method,op:item[method]});});
    });
    var byTag={};
    list.forEach(function(o){var t=(o.op.tags||["other"])[0];(byTag[t]=byTag[t]||[]).push(o);});
    var root=document.getElementById("ops");root.textContent="";
    var entries=[];
    Object.keys(byTag).sort().forEach(function(tag){
      var h=el("h2",null,tag);root.appendChild(h);
      byTag[tag].forEach(function(o){
        var d=el("details");var s=el("summary");
        s.appendChild(el("span","m "+o.method,o.method.toUpperCase()));
        s.appendChild(el("span","p",o.path));
        s.appendChild(el("span","s",o.op.summary||""));
        if(o.op["x-admin"])s.appendChild(el("span","tag","admin"));
        d.appendChild(s);
        var b=el("div","body");
        b.appendChild(el("div","tag","operationId: "+o.op.operationId));
        if(o.op.description)b.appendChild(el("p",null,o.op.description));
        if(o.op.parameters){b.appendChild(el("h3",null,"Parameters"));b.appendChild(el("pre",null,pretty(o.op.parameters)));}
        if(o.op.requestBody){b.appendChild(el("h3",null,"Request body"));b.appendChild(el("pre",null,pretty(o.op.requestBody)));}
        b.appendChild(el("h3",null,"Responses"));b.appendChild(el("pre",null,pretty(o.op.responses)));
        d.appendChild(b);root.appendChild(d);
        entries.push({node:d,head:h,text:(o.path+" "+o.op.operationId+" "+(o.op.summary||"")+" "+(o.op.tags||[]).join(" ")).toLowerCase()});
      });
    });
    var schemas=(doc.components||{}).schemas||{};
    var sh=el("h2",null,"Schemas");root.appendChild(sh);
    Object.keys(schemas).sort().forEach(function(name){
      var d=el("details");d.appendChild(el("summary","p",name));
      var b=el("div","body");b.appendChild(el("pre",null,pretty(schemas[name])));d.appendChild(b);root.appendChild(d);
    });
    document.getElementById("filter").addEventListener("input",function(e){
      var q=e.target.value.toLowerCase();
      entries.forEach(function(x){x.node.style.display=x.text.indexOf(q)>=0?"":"none";});
    });
  }).catch(function(err){document.getElementById("ops").textContent="Could not load the API document: "+err;});
})();
</script>
</body>
</html>
)PAGE";

// Replaces each occurrence in place, from left to right. The text to find must not be empty,
// because an empty one matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" in "ba" gives "baa" and stops at position 3.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string docs_page(std::string_view title, std::string_view document_url) {
  std::string page(kPage);
  // The title mark stands twice in the template, in the title element and in the page header, and
  // both are filled by this one call.
  replace_all(page, "@TITLE@", markup_escape(title));
  replace_all(page, "@DOC@", markup_escape(document_url));
  return page;
}

}  // namespace vc::api
