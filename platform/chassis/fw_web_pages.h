// The chassis's own pages around a card's form handler and tree menu: the
// frame page, the tree menu, and one page per card and port kind whose
// script asks the form handler for a page type's values and sets them.
#pragma once

#include <string>

namespace r582::chassis {

std::string web_index_page();
// `tree` is a script that defines r582Tree from the cards' menu entries.
std::string web_menu_page(const std::string& tree, int language);
std::string web_card_page(bool card, bool chinese);
std::string web_card_script();

}  // namespace r582::chassis
