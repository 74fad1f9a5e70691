// What the two API reply fuzz targets share: a second decoding of the body
// by nlohmann's own tree parser, which the targets compare the strict
// decoders with, and the way a target stops on a broken invariant.
#ifndef ZARIX_FUZZ_JSON_TREE_H_
#define ZARIX_FUZZ_JSON_TREE_H_

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zarix::fuzz {

// Ends the fuzz run with a report naming `target` and `what` when `ok` is
// false.
inline void CheckFor(const char* target, bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: check failed: %s\n", target, what);
    std::abort();
  }
}

// Whether `a` and `b` have as many elements and `fields` (a tuple of a
// record's fields) gives the same for each pair.
template <typename T, typename Fields>
bool SameElements(const std::vector<T>& a, const std::vector<T>& b,
                  Fields fields) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fields(a[i]) != fields(b[i])) return false;
  }
  return true;
}

// Checks what every decoder error promises: "json: " first, one short line
// without control characters.
inline void CheckErrorShape(const char* target, const Status& s) {
  if (s.ok()) return;
  const std::string& m = s.message();
  CheckFor(target, m.compare(0, 6, "json: ") == 0,
           "a failure starts with \"json: \"");
  CheckFor(target, m.size() <= 6 + 160 + 3, "a failure message is short");
  for (char c : m) {
    CheckFor(target, static_cast<unsigned char>(c) >= 0x20,
             "a failure message holds no control character");
  }
}

// The body parsed as a tree of type `Tree` (nlohmann::json or
// ordered_json), whether it is a JSON text at all, and whether an object in
// it repeats a member name exactly.
template <typename Tree>
struct ParsedTree {
  Tree tree;
  bool valid = false;
  bool repeats_a_name = false;
};

template <typename Tree>
ParsedTree<Tree> ParseTree(std::string_view body) {
  ParsedTree<Tree> p;
  std::vector<std::set<std::string>> open;  // names of the open objects
  const typename Tree::parser_callback_t watch =
      [&](int /*depth*/, typename Tree::parse_event_t event, Tree& parsed) {
        switch (event) {
          case Tree::parse_event_t::object_start:
            open.emplace_back();
            break;
          case Tree::parse_event_t::key:
            if (!open.back()
                     .insert(parsed.template get<std::string>())
                     .second) {
              p.repeats_a_name = true;
            }
            break;
          case Tree::parse_event_t::object_end:
            open.pop_back();
            break;
          default:
            break;
        }
        return true;
      };
  p.tree = Tree::parse(body.begin(), body.end(), watch,
                       /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // A byte-order mark is not white space, and a NUL byte is never part of a
  // JSON text; the tree parser would skip the one and stop at the other.
  p.valid = !p.tree.is_discarded() && body.substr(0, 3) != "\xEF\xBB\xBF" &&
            body.find('\0') == std::string_view::npos;
  return p;
}

}  // namespace zarix::fuzz

#endif  // ZARIX_FUZZ_JSON_TREE_H_
