// Local paths whose bytes are not UTF-8 reach the page as text, each invalid byte replaced by
// U+FFFD. What they were is remembered by that text, so that the text the page sends back
// opens the file it stood for (a watched file, one given on the command line or dropped).
#pragma once

#include <optional>
#include <string>

namespace pt {

// The path as text for the page; when that is not the path's own bytes, the bytes are
// remembered (the most recent few thousand).
std::string path_text_for_page(const std::string& raw);
// The bytes a text from path_text_for_page stands for, when it is not those bytes itself.
std::optional<std::string> path_bytes_of(const std::string& text);

}  // namespace pt
