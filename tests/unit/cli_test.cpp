/*
 * Drives the command-line parser through a helper that puts a program path in front of the
 * arguments, captures both output streams and flattens the result to one comparable string.
 * parse_command_line gives either Options or an exit status. Accepted options must write nothing.
 * A usage error must exit 2 with the usage line and a message on the error stream. Help must exit
 * 0 with the full help text on the output stream. Help wins only when it is reached before a bad
 * value.
 */
#include "cli.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zrs {
namespace {

struct Outcome {
  std::string result;  // "host=... port=... conf=..." or "exit N"
  std::string out, err;
};

// Takes args by value so the program path can be inserted as argv[0]; the expected usage line
// names the program by its last path component, zrs-manage.
Outcome parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/bin/zrs-manage");
  std::ostringstream out, err;
  // args.data() gives exactly args.size() pointers; no terminating null pointer is appended after
  // them.
  const auto parsed = parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
  Outcome outcome;
  // The variant holds either Options or an int exit status, so the else branch can take the int
  // with std::get without a check.
  if (const auto* options = std::get_if<Options>(&parsed)) {
    outcome.result = "host=" + options->host + " port=" + std::to_string(options->port) +
                     " conf=" + options->conf;
  } else {
    outcome.result = "exit " + std::to_string(std::get<int>(parsed));
  }
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(CliTest, ReadsOptions) {
  struct Case {
    std::vector<const char*> args;
    const char* result;
  };
  // A later occurrence overrides an earlier one, and a unique prefix of a long option is accepted
  // (--po, --p, --ho, --c). An empty value is still a value, and only the first '=' splits option
  // from value. For the port, blanks around the number and a '+' are accepted, and so are single
  // underscores between digits; a value too wide for 64 bits reads as 9223372036854775807 instead
  // of failing.
  const Case cases[] = {
      {{}, "host=0.0.0.0 port=5000 conf=/etc/zrs-manage"},
      {{"--port", "5001"}, "host=0.0.0.0 port=5001 conf=/etc/zrs-manage"},
      {{"--port=5002"}, "host=0.0.0.0 port=5002 conf=/etc/zrs-manage"},
      {{"--port", "1", "--port=2"}, "host=0.0.0.0 port=2 conf=/etc/zrs-manage"},
      {{"--po", "7"}, "host=0.0.0.0 port=7 conf=/etc/zrs-manage"},
      {{"--p=8"}, "host=0.0.0.0 port=8 conf=/etc/zrs-manage"},
      {{"--ho", "::1", "--c", "rel/conf"}, "host=::1 port=5000 conf=rel/conf"},
      {{"--host="}, "host= port=5000 conf=/etc/zrs-manage"},
      {{"--host", ""}, "host= port=5000 conf=/etc/zrs-manage"},
      {{"--conf=a=b"}, "host=0.0.0.0 port=5000 conf=a=b"},
      // Any whole number reads; the range is the listener's business.
      {{"--port", "70000"}, "host=0.0.0.0 port=70000 conf=/etc/zrs-manage"},
      {{"--port", "-1"}, "host=0.0.0.0 port=-1 conf=/etc/zrs-manage"},
      {{"--port", " +42 "}, "host=0.0.0.0 port=42 conf=/etc/zrs-manage"},
      {{"--port", "5_001"}, "host=0.0.0.0 port=5001 conf=/etc/zrs-manage"},
      {{"--port", "99999999999999999999999"},
       "host=0.0.0.0 port=9223372036854775807 conf=/etc/zrs-manage"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = parse(c.args);
    std::string line;
    // Joins the arguments into one text so a failing EXPECT names the case that broke.
    for (const char* arg : c.args) line += std::string(arg) + " ";
    EXPECT_EQ(c.result, outcome.result) << line;
    EXPECT_EQ("", outcome.out) << line;
    EXPECT_EQ("", outcome.err) << line;
  }
}

TEST(CliTest, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  // Stray positionals are reported together and in order, and '-p' is not an option. '--' makes
  // everything after it positional. An option followed by another option lacks its value. '--h' is
  // ambiguous between --help and --host even after other options, and help refuses an attached
  // value.
  const Case cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"serve", "--port", "1", "x"}, "unrecognized arguments: serve x"},
      {{"-p", "5000"}, "unrecognized arguments: -p 5000"},
      {{"--", "--port"}, "unrecognized arguments: --port"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--host", "--port", "1"}, "argument --host: expected one argument"},
      {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"--port="}, "argument --port: invalid int value: ''"},
      {{"--port", "1.5"}, "argument --port: invalid int value: '1.5'"},
      {{"--port", "5__0"}, "argument --port: invalid int value: '5__0'"},
      {{"--h"}, "ambiguous option: --h could match --help, --host"},
      {{"--port", "1", "--h=x"}, "ambiguous option: --h could match --help, --host"},
      {{"--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = parse(c.args);
    std::string line;
    for (const char* arg : c.args) line += std::string(arg) + " ";
    // Every usage error exits with status 2 and leaves the output stream empty.
    EXPECT_EQ("exit 2", outcome.result) << line;
    EXPECT_EQ("", outcome.out) << line;
    // The error stream holds the usage line, then the message behind the program-name prefix, each
    // ending in a newline.
    EXPECT_EQ(
        "usage: zrs-manage [-h] [--host HOST] [--port PORT] [--conf CONF]\n"
        "zrs-manage: error: " +
            std::string(c.message) + "\n",
        outcome.err)
        << line;
  }
}

TEST(CliTest, HelpWinsWhenReachedBeforeAnError) {
  // The defaults shown in this text are the same ones ReadsOptions expects when no option is
  // given.
  const std::string help =
      "usage: zrs-manage [-h] [--host HOST] [--port PORT] [--conf CONF]\n"
      "\n"
      "Service Launcher\n"
      "\n"
      "options:\n"
      "  -h, --help   show this help message and exit\n"
      "  --host HOST  Bind host address (default: 0.0.0.0)\n"
      "  --port PORT  Bind TCP port (default: 5000)\n"
      "  --conf CONF  Configuration directory path (default: /etc/zrs-manage)\n";
  // Help is recognized as -h, --help or the prefix --he. It wins over options before it, over a
  // bad value after it and over an unknown option before it, so an unknown argument does not stop
  // the scan.
  for (const auto& args : std::vector<std::vector<const char*>>{{"-h"},
                                                                {"--help"},
                                                                {"--he"},
                                                                {"--port", "1", "-h"},
                                                                {"-h", "--port", "x"},
                                                                {"--bogus", "-h"}}) {
    const Outcome outcome = parse(args);
    EXPECT_EQ("exit 0", outcome.result) << args.size();
    EXPECT_EQ(help, outcome.out) << args.size();
    EXPECT_EQ("", outcome.err) << args.size();
  }
  // A bad value met before the help is the error.
  EXPECT_EQ("exit 2", parse({"--port", "x", "-h"}).result);
}

}  // namespace
}  // namespace zrs
