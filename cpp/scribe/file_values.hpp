// file_values: what a migration file of the writer's subset of Python evaluates to, read without
// compiling it. The literals become the Python objects the compiler would make of them; names,
// attribute chains and calls are left as a small tree for the caller to evaluate in order.
#pragma once

#include <string>
#include <string_view>

#include "glue/ref.hpp"

namespace scribe {

// The file's statements, or None when the text is outside the subset this reader evaluates
// exactly (then it is compiled instead):
//   ("from", module, (name, ...))           from module import name, ...
//   ("import", (dotted, ...))               import dotted, ...
//   ("class", name, (base, ...), ((target, node), ...))
// where a base is a node and a node is one of
//   ("const", value)                        a literal, or a list or dict display of literals
//   ("name", (part, ...))                   a name and the attributes read from it
//   ("call", callee, (node, ...), ((keyword, node), ...))
//   ("list", (node, ...)) and ("dict", ((key, node), ...))
// The text is read in characters of its own width (char8_t for Latin-1, char16_t, char32_t), as
// Python stores it.
template <typename Char>
glue::Ref file_values(std::basic_string_view<Char> text);

extern template glue::Ref file_values(std::u8string_view);
extern template glue::Ref file_values(std::u16string_view);
extern template glue::Ref file_values(std::u32string_view);

// The version of what file_values makes of a text. Statements kept between runs (the command
// line's values cache) are used only when they were read by a reader of the same version: raise
// it whenever the statements change shape or any text is read otherwise.
inline constexpr long values_format = 1;

}  // namespace scribe
