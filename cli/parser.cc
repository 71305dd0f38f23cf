/*
 * Picks a sub-command by the first argument, parses the rest with that sub-command's own flags and
 * runs its action. Before the lookup, Run lets the top-level flag set answer a help request or
 * refuse a dashed word. Both levels of flag set call back into this Parser to print their usage
 * pages.
 */
#include "cli/parser.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/journal.h"
#include "cli/texts.h"

namespace cli {

// top_ is built from name_ because the parameter has been moved from by then; name_ must stay
// declared before top_.
Parser::Parser(std::string name, std::ostream& out, std::ostream& err)
    : name_(std::move(name)), out_(out), err_(err), top_(name_, err) {
  top_.Usage = [this] { PrintUsage(); };
}

SubCommand& Parser::AddSubCommand(std::string name, std::string description) {
  SubCommand& sub = subs_.emplace_back(
      SubCommand{.Name = name, .Description = std::move(description), .Flags = FlagSet(name, err_), .Action = {}});
  // Set only once the entry is in the deque, since the lambda keeps its address; appending to a
  // deque does not move the elements already there.
  sub.Flags.Usage = [this, &sub] { PrintUsage(sub); };
  return sub;
}

SubCommand* Parser::Get(std::string_view name) {
  for (auto& sub : subs_) {
    if (sub.Name == name) return &sub;
  }
  return nullptr;
}

void Parser::PrintUsage() const {
  size_t width = 0;
  for (const auto& sub : subs_) width = std::max(width, sub.Name.size());
  std::string page = fmt::format(text::kUsage, name_, name_);
  for (const auto& sub : subs_) page += fmt::format(text::kUsageEntry, sub.Name, width, sub.Description);
  out_ << page << std::flush;
}

void Parser::PrintUsage(const SubCommand& sub) const {
  const bool flags = sub.Flags.HasFlags();
  out_ << fmt::format(text::kSubUsage, sub.Description, sub.Name, flags ? text::kSubUsageOptions : "");
  if (flags) out_ << text::kOptionsHeading;
  // Flushed before PrintDefaults writes to the other stream, so that the heading comes out ahead
  // of the flag list.
  out_ << std::flush;
  if (flags) sub.Flags.PrintDefaults();
}

int Parser::UsageError() {
  out_ << text::kValidSubcommand << '\n';
  PrintUsage();
  return 2;
}

int Parser::Run(std::span<const std::string> args) {
  if (args.empty()) return UsageError();
  switch (top_.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Failed: return 2;
    case FlagSet::Outcome::Parsed: break;
  }
  SubCommand* sub = Get(args[0]);
  if (sub == nullptr) return UsageError();
  switch (sub->Flags.Parse(args.subspan(1))) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Failed: return 2;
    case FlagSet::Outcome::Parsed: break;
  }
  const auto& rest = sub->Flags.Args();
  // Leftover words are refused here, so an action started by Run gets an empty list.
  if (!rest.empty()) {
    out_ << fmt::format(text::kUnknownArguments, fmt::join(rest, text::kArgumentSeparator));
    PrintUsage(*sub);
    return 2;
  }
  // Calling an empty std::function would throw; a sub-command without an action counts as success.
  if (!sub->Action) return 0;
  if (auto r = sub->Action(rest); !r) {
    // The line a service ends with: where standard output is the journal's
    // stream, it is filed as a failure.
    if (&out_ == &std::cout) out_ << base::JournalPrefix(STDOUT_FILENO, base::Priority::Failure);
    out_ << fmt::format(text::kActionFailed, r.error().Message()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace cli
