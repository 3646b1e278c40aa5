// Reading the command line the way a conventional option parser does: long options with their
// value as the next word or after "=", unambiguous prefixes, the last value winning, -h/--help,
// and a usage error (status 2) naming the problem.
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

namespace zrs {
namespace {

struct OptionSpec {
  std::string_view name;     // "--host"
  std::string_view metavar;  // "HOST"; empty for a flag
  std::string_view help;
};

constexpr std::string_view kDescription = "Service Launcher";

constexpr OptionSpec kOptions[] = {
    {"--help", "", "show this help message and exit"},
    {"--host", "HOST", "Bind host address (default: 0.0.0.0)"},
    {"--port", "PORT", "Bind TCP port (default: 5000)"},
    {"--conf", "CONF", "Configuration directory path (default: /etc/zrs-manage)"},
};

std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "zrs-manage";
  const std::string_view path = argv[0];
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string usage(const std::string& prog) {
  return "usage: " + prog + " [-h] [--host HOST] [--port PORT] [--conf CONF]\n";
}

std::string help(const std::string& prog) {
  std::string out = usage(prog) + "\n" + std::string(kDescription) + "\n\noptions:\n";
  const auto label = [](const OptionSpec& spec) {
    if (spec.name == "--help") return std::string("-h, --help");
    return std::string(spec.name) + " " + std::string(spec.metavar);
  };
  std::size_t width = 0;
  for (const auto& spec : kOptions) width = std::max(width, label(spec).size());
  for (const auto& spec : kOptions) {
    const std::string text = label(spec);
    out += "  " + text + std::string(width - text.size() + 2, ' ') + std::string(spec.help) + "\n";
  }
  return out;
}

// A word that reads as a negative number is a value, not an option (as "--port -1").
bool looks_negative_number(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  bool digits = false;
  bool dot = false;
  for (const char c : word.substr(1)) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !looks_negative_number(word);
}

// A whole number in decimal: optional blanks around it, an optional sign, digits with single
// underscores between them. No range limit: a number too large to hold becomes the largest or
// smallest value, which no port reaches.
std::optional<long long> parse_whole_number(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  long long value = 0;
  bool overflow = false;
  char previous = '\0';
  for (const char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (value > (LLONG_MAX - (c - '0')) / 10) {
        overflow = true;
      } else {
        value = value * 10 + (c - '0');
      }
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  if (overflow) return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -value : value;
}

struct Parse {
  const OptionSpec* spec = nullptr;         // the option, when the word is one
  std::optional<std::string> inline_value;  // the text after "=" in the same word
  std::string ambiguity;                    // set when the word is an ambiguous prefix
};

// What an option word stands for; a word that names no option gives spec == nullptr.
Parse classify(std::string_view word) {
  Parse parse;
  if (word == "-h") {
    parse.spec = &kOptions[0];
    return parse;
  }
  if (!word.starts_with("--") || word.size() == 2) return parse;
  std::string_view name = word;
  if (const std::size_t eq = word.find('='); eq != std::string_view::npos) {
    name = word.substr(0, eq);
    parse.inline_value = std::string(word.substr(eq + 1));
  }
  std::vector<const OptionSpec*> candidates;
  for (const auto& spec : kOptions) {
    if (spec.name == name) {
      parse.spec = &spec;
      return parse;
    }
    if (spec.name.starts_with(name)) candidates.push_back(&spec);
  }
  if (candidates.size() == 1) {
    parse.spec = candidates.front();
  } else if (candidates.size() > 1) {
    parse.ambiguity = "ambiguous option: " + std::string(name) + " could match ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) parse.ambiguity += ", ";
      parse.ambiguity += std::string(candidates[i]->name);
    }
  }
  return parse;
}

}  // namespace

std::variant<Options, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  const std::string prog = program_name(argc, argv);
  const auto fail = [&](const std::string& message) {
    err << usage(prog) << prog << ": error: " << message << "\n";
    err.flush();
    return 2;
  };

  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

  // An ambiguous prefix is refused before anything else is acted on.
  for (const auto word : words) {
    if (word == "--") break;
    if (looks_like_option(word)) {
      const Parse parse = classify(word);
      if (!parse.ambiguity.empty()) return fail(parse.ambiguity);
    }
  }

  Options options;
  std::vector<std::string_view> unrecognized;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") {
      for (++i; i < words.size(); ++i) unrecognized.push_back(words[i]);
      break;
    }
    if (!looks_like_option(word)) {
      unrecognized.push_back(word);
      continue;
    }
    const Parse parse = classify(word);
    if (parse.spec == nullptr) {
      unrecognized.push_back(word);
      continue;
    }
    const std::string_view name = parse.spec->name;
    if (name == "--help") {
      if (parse.inline_value) {
        return fail("argument -h/--help: ignored explicit argument '" + *parse.inline_value + "'");
      }
      out << help(prog);
      out.flush();
      return 0;
    }
    std::string value;
    if (parse.inline_value) {
      value = *parse.inline_value;
    } else if (i + 1 < words.size() && !looks_like_option(words[i + 1]) && words[i + 1] != "--") {
      value = std::string(words[++i]);
    } else {
      return fail("argument " + std::string(name) + ": expected one argument");
    }
    if (name == "--host") {
      options.host = value;
    } else if (name == "--conf") {
      options.conf = value;
    } else {
      const auto port = parse_whole_number(value);
      if (!port) return fail("argument --port: invalid int value: '" + value + "'");
      options.port = *port;
    }
  }
  if (!unrecognized.empty()) {
    std::string message = "unrecognized arguments:";
    for (const auto word : unrecognized) message += " " + std::string(word);
    return fail(message);
  }
  return options;
}

}  // namespace zrs
