// What qmc says about itself: `qmc --help`, `qmc help COMMAND`, `qmc
// COMMAND --help`, and the manual page qmc(1).  The page is made from the
// same option and command tables and the same texts as the help, so that a
// new option or command appears in both at once.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

// The options that every command takes, before or after it (main.cpp).
const std::vector<OptionSpec>& global_options();

// The commands in the order of the help: by group, then as registered.
std::vector<const Command*> ordered_commands();

void print_main_help(FILE* f);
void print_command_help(FILE* f, const Command& c);
// The commands of `group` ("gateway") with their summaries; "" for all.
void print_command_list(FILE* f, const std::string& group);

// The manual page in the man macros, as docs/man/qmc.1 holds it.
std::string manual_page();
