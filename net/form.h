// Form values and their application/x-www-form-urlencoded encoding, as the
// DNSPod API takes them in the body of every request.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_FORM_H_
#define ZARIX_FORM_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarix {

// A map from field name to its values; every field the program sends carries
// exactly one value.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Escapes `text` as a URL query component: A-Z, a-z, 0-9 and "-_.~" stay, a
// space becomes '+', every other byte becomes '%' and two upper-case
// hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Encodes `values` as name=value pairs joined by '&', names in ascending byte
// order (a name with several values gives one pair per value, in order), each
// name and value escaped with QueryEscape.
std::string EncodeForm(const FormValues& values);

}  // namespace zarix

#endif  // ZARIX_FORM_H_
