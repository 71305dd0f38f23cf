#pragma once
// The command line's fixed texts: the usage pages, the flag list, the flag
// parser's error lines and the "error:" lines. Users, scripts that read the
// output and the tests match on them, so each is kept byte for byte, layout
// and odd wording included ("Sub commands:", "valid subcommand expected"):
// do not correct them. New texts go beside these, never in their place.
// Flag and sub-command names, and the words ParseBool accepts, are inputs,
// not texts, and stay where they are used.
#include <string_view>

namespace cli::text {

// Usage pages (written to the output stream).
inline constexpr std::string_view kUsage = "Name: {}\nUsage: {} <sub-command>\nSub commands:\n";
inline constexpr std::string_view kUsageEntry = "  {:<{}} - {}\n";  // name, width, description
inline constexpr std::string_view kSubUsage = "{}\nUsage: {} {}\n";   // description, name, options
inline constexpr std::string_view kSubUsageOptions = "[options] ";
inline constexpr std::string_view kOptionsHeading = "\nOptions:\n";

// The flag list (written to the error stream): one entry per flag.
inline constexpr std::string_view kFlagEntry = "  -{}";
inline constexpr std::string_view kIntFlag = " int";
inline constexpr std::string_view kHelpSameLine = "\t";        // after a one-letter boolean flag
inline constexpr std::string_view kHelpNextLine = "\n    \t";  // after any other flag
inline constexpr std::string_view kHelpContinued = "    \t";   // after a newline in the help
inline constexpr std::string_view kDefault = " (default {})";
inline constexpr std::string_view kTrueDefault = "true";  // a boolean flag's true default

// The flag parser's error lines (written to the error stream).
inline constexpr std::string_view kBadSyntax = "bad flag syntax: {}";
inline constexpr std::string_view kNotDefined = "flag provided but not defined: -{}";
inline constexpr std::string_view kInvalidBool = "invalid boolean value {} for -{}: {}";
inline constexpr std::string_view kNeedsArgument = "flag needs an argument: -{}";
inline constexpr std::string_view kInvalidValue = "invalid value {} for flag -{}: {}";

// The number parser's errors (the last part of those lines).
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// The "error:" lines (written to the output stream).
inline constexpr std::string_view kValidSubcommand = "error: valid subcommand expected";
inline constexpr std::string_view kUnknownArguments = "error: unknown argument(s): {}\n";
inline constexpr std::string_view kArgumentSeparator = ", ";
// A sub-command's failure (serve's last line): a failure in the journal, where
// standard output is the journal's stream.
inline constexpr std::string_view kActionFailed = "error: {}\n";

}  // namespace cli::text
