// Whether a Unicode code point is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Decided by a table compiled into
// the program (printable_table.cc, generated), never by the process locale.
// Safe from any thread.
#ifndef ZARIX_PRINTABLE_H_
#define ZARIX_PRINTABLE_H_

namespace zarix {

bool IsPrintable(char32_t c);

}  // namespace zarix

#endif  // ZARIX_PRINTABLE_H_
