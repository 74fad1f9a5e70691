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

namespace zarix::fuzz {

// Ends the fuzz run with a report naming `target` and `what` when `ok` is
// false.
inline void CheckFor(const char* target, bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: check failed: %s\n", target, what);
    std::abort();
  }
}

// The body parsed as a tree of type `Tree` (nlohmann::json or
// ordered_json), and whether an object in it repeats a member name exactly.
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
  p.valid = !p.tree.is_discarded();
  return p;
}

}  // namespace zarix::fuzz

#endif  // ZARIX_FUZZ_JSON_TREE_H_
