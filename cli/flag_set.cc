/*
 * Parses dashed arguments into variables the caller owns. Registering a flag writes its default to
 * the target at once and files the flag in a map by name. Parse then stores each value as it reads
 * it, so a later bad flag leaves the earlier ones set. Errors go through Fail, which prints the
 * line before the owner's usage page.
 */
#include "cli/flag_set.h"

#include <fmt/format.h>

#include "base/errorf.h"
#include "cli/parse_number.h"
#include "cli/quote.h"
#include "cli/texts.h"

namespace cli {

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  // Just one of the two target pointers is set, which is how Parse and PrintDefaults tell a
  // boolean from an integer. Declaring a name again replaces its entry.
  flags_[std::move(name)] = Flag{.boolTarget = target, .intTarget = nullptr, .usage = std::move(usage),
                                 .defText = def ? std::string(text::kTrueDefault) : ""};
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{.boolTarget = nullptr, .intTarget = target, .usage = std::move(usage),
                                 .defText = def != 0 ? fmt::format("{}", def) : ""};
}

FlagSet::Outcome FlagSet::Fail(const std::string& line) {
  err_ << line << '\n';
  Usage();
  return Outcome::Failed;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t next = 0;
  const auto rest = [&] { args_.assign(args.begin() + static_cast<ptrdiff_t>(next), args.end()); };
  while (next < args.size()) {
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format(text::kBadSyntax, s));
    }
    ++next;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only: "-a=b=c" gives the name a and the value "b=c". "-a=" counts as
    // having an empty value, so the next argument is not taken.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a declared h or help wins.
      if (name == "help" || name == "h") {
        Usage();
        return Outcome::Help;
      }
      return Fail(fmt::format(text::kNotDefined, name));
    }
    const Flag& flag = it->second;
    if (flag.boolTarget != nullptr) {
      if (!hasValue) {
        *flag.boolTarget = true;
        continue;
      }
      auto b = ParseBool(value);
      if (!b) return Fail(fmt::format(text::kInvalidBool, Quote(value), name, b.error()));
      *flag.boolTarget = *b;
      continue;
    }
    // The next argument is taken even if it begins with a dash: "-n -5" sets n to -5.
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return Fail(fmt::format(text::kNeedsArgument, name));
    auto i = ParseInt(value, 0);
    if (!i) return Fail(fmt::format(text::kInvalidValue, Quote(value), name, i.error()));
    *flag.intTarget = *i;
  }
  rest();
  return Outcome::Parsed;
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string line = fmt::format(text::kFlagEntry, name);
    // "  -n" is 4 characters, but " int" makes it 8, so an integer flag's help goes on the next
    // line.
    if (flag.intTarget != nullptr) line += text::kIntFlag;
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? text::kHelpSameLine : text::kHelpNextLine;
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += text::kHelpContinued;
    }
    if (!flag.defText.empty()) line += fmt::format(text::kDefault, flag.defText);
    err_ << line << '\n';
  }
}

}  // namespace cli
