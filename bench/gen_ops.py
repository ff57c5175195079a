#!/usr/bin/env python3
"""Writes a file of N API operations, each with its own records, for the
compile-cost benchmark (bench/op_compile_bench.sh). Outside the normal build.

  gen_ops.py OUT_DIR [N]

Writes OUT_DIR/gen_records.h (the records), gen_records.cpp (their codecs,
built once per record), gen_routes.cpp (N operations), gen_empty.cpp (the
same includes and records, no operation), so the cost of the operations is
the difference between the last two, and gen_frame.cpp (the frame's header
alone: the floor of any route file).
"""
import os
import sys


def records(i):
    return f"""
enum class Kind{i} {{ Movie, Show, Episode }};
BOOST_DESCRIBE_ENUM(Kind{i}, Movie, Show, Episode)

struct Nested{i} {{
  std::string label;
  std::optional<int64_t> rank;
  static constexpr vc::api::FieldRule api_fields[] = {{
      {{.member = "label", .min_length = 1, .max_length = 40}},
  }};
}};
BOOST_DESCRIBE_STRUCT(Nested{i}, (), (label, rank))

struct Body{i} {{
  std::string name;
  std::optional<std::string> description;
  std::vector<int64_t> items;
  std::string kind;
  std::vector<Nested{i}> tags;
  std::string api_key;
  bool enabled = false;
  static constexpr vc::json::FieldOption json_options[] = {{
      {{"api_key", vc::json::kSecret, "apiKey"}},
      {{"enabled", vc::json::kOmitEmpty}},
  }};
  static constexpr vc::api::FieldRule api_fields[] = {{
      {{.member = "name", .min_length = 1, .max_length = 100, .doc = "Shown to people"}},
      {{.member = "items", .max_items = 500}},
      {{.member = "kind", .one_of = "movies|shows"}},
      {{.member = "api_key", .optional = true}},
  }};
}};
BOOST_DESCRIBE_STRUCT(Body{i}, (), (name, description, items, kind, tags, api_key, enabled))

struct Input{i} {{
  int64_t id = 0;
  std::optional<int64_t> limit;
  std::vector<std::string> fields;
  std::string mode;
  Body{i} body;
  static constexpr vc::api::FieldRule api_fields[] = {{
      {{.member = "id", .in = vc::api::In::Path, .minimum = 1}},
      {{.member = "limit", .maximum = 500}},
      {{.member = "mode", .in = vc::api::In::Header, .name = "X-Mode", .one_of = "fast|slow"}},
  }};
}};
BOOST_DESCRIBE_STRUCT(Input{i}, (), (id, limit, fields, mode, body))

struct Item{i} {{
  int64_t id = 0;
  std::string title;
  Kind{i} kind = Kind{i}::Movie;
  std::optional<vc::Time> added;
  double score = 0;
}};
BOOST_DESCRIBE_STRUCT(Item{i}, (), (id, title, kind, added, score))

struct Output{i} {{
  int64_t id = 0;
  std::string name;
  vc::Time created;
  std::optional<std::string> note;
  std::vector<Item{i}> items;
  std::map<std::string, int64_t> counts;
  std::string secret;
  static constexpr vc::json::FieldOption json_options[] = {{
      {{"note", vc::json::kOmitEmpty}},
      {{"secret", vc::json::kSecret}},
  }};
}};
BOOST_DESCRIBE_STRUCT(Output{i}, (), (id, name, created, note, items, counts, secret))
"""


def operation(i):
    return f"""
  api.op<Input{i}, Output{i}>(
      {{.method = "POST",
       .path = "/api/generated{i}/{{id}}",
       .id = "generated{i}",
       .summary = "Generated operation {i}",
       .tags = {{"generated"}},
       .errors = {{404}}}},
      [](vc::api::Call&, const Input{i}& in) -> vc::Result<Output{i}> {{
        Output{i} out;
        out.id = in.id;
        out.name = in.body.name;
        return out;
      }});
"""


def main():
    out_dir = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "gen_records.h"), "w") as f:
        f.write("#pragma once\n\n#include <map>\n#include <optional>\n#include <string>\n"
                "#include <vector>\n\n#include \"api/frame/schema.h\"\n\nnamespace gen {\n")
        for i in range(n):
            f.write(records(i))
        f.write("\n}  // namespace gen\n")
    with open(os.path.join(out_dir, "gen_records.cpp"), "w") as f:
        f.write("#include \"gen_records.h\"\n\n")
        # Trees before the per-record codecs have nothing to build here.
        f.write("#if __has_include(\"api/frame/codec.h\")\n#include \"api/frame/codec.h\"\n\n")
        for i in range(n):
            f.write(f"VC_API_INPUT(gen::Input{i})\nVC_API_OUTPUT(gen::Output{i})\n")
        f.write("#endif\n")
    head = "#include \"api/frame/operation.h\"\n#include \"gen_records.h\"\n\nnamespace gen {\n\n"
    with open(os.path.join(out_dir, "gen_routes.cpp"), "w") as f:
        f.write(head + "void RegisterGenerated(vc::api::Api& api) {")
        for i in range(n):
            f.write(operation(i))
        f.write("}\n\n}  // namespace gen\n")
    with open(os.path.join(out_dir, "gen_empty.cpp"), "w") as f:
        f.write(head + "void RegisterGenerated(vc::api::Api&) {}\n\n}  // namespace gen\n")
    with open(os.path.join(out_dir, "gen_frame.cpp"), "w") as f:
        f.write("#include \"api/frame/operation.h\"\n\nnamespace gen {\n\n"
                "void RegisterGenerated(vc::api::Api&) {}\n\n}  // namespace gen\n")


if __name__ == "__main__":
    main()
