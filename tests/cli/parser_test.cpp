/*
 * Drives Execute over a small hand-built command tree and checks what the handler receives, what
 * is printed and which error comes back. The fixture's handlers copy their flags into captured_,
 * so an empty captured_ after a run proves that no capturing handler was reached. Run clears that
 * copy, executes with fresh streams and returns result, output and error text together. Expected
 * help and usage texts are produced by HelpText and UsageText from the same tree, so these tests
 * pin which text appears and where, not its wording.
 */
#include "kestrom-lr/cli/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrom-lr/cli/help.h"

namespace kestrom::lr::cli {
namespace {

// A small tree shaped like the real one: root -> group -> leaves, local flags of every type.
class ParserTest : public ::testing::Test {
 protected:
  // The handlers hold a pointer to the fixture, and the tree that stores them is a member of it,
  // so they may use captured_ as long as the tree can be run.
  ParserTest() : root_("tool", "Tool short", "Tool long text.") {
    root_.SetVersion("9.9 (lab)");
    Command& group = root_.Add("grp", "A group", "Group long text.");
    // Copies the flags because the invocation is only a parameter of the handler, while the tests
    // look at the values after Execute has returned.
    auto capture = [this](const Invocation& invocation) -> Result<void> {
      captured_ = invocation.flags;
      return {};
    };
    // Since name is required, each run that should reach this handler must pass --name. This leaf
    // keeps the default treatment of positionals, which hands them to the handler.
    group.Add("leaf", "A leaf")
        .RunAction(capture)
        .String("name", "", "Name", {.required = true})
        .Int("count", 5, "Count")
        .Bool("json", false, "JSON output")
        .StringList("items", "Items")
        .IntList("ids", "Ids")
        .String("passed", "", "Deprecated", {.hidden = true, .bare_value = "true"});
    // Combines a flag that may stand without a value with refused positionals: in "--passed false"
    // the second word is then reported instead of being silently ignored.
    group.Add("strict", "Refuses positionals")
        .RunAction(capture)
        .SetPositionals(Positionals::kRefuse)
        .String("passed", "", "Deprecated", {.hidden = true, .bare_value = "true"})
        .Bool("json", false, "JSON output");
    // Declared as zeta, alpha, mid on purpose for the tests: the sorted list in the error message
    // cannot come from declaration order.
    group.Add("many", "Several required flags")
        .RunAction(capture)
        .String("zeta", "", "z", {.required = true})
        .String("alpha", "", "a", {.required = true})
        .Int("mid", -1, "m", {.required = true})
        .String("optional", "", "o");
    // Only returns an error and prints nothing, so whatever appears on the error stream was
    // written by Execute.
    group.Add("failing", "Handler fails").RunAction([](const Invocation&) -> Result<void> {
      return Fail("load mission: boom");
    });
  }

  struct Outcome {
    Result<void> result;
    std::string out;
    std::string err;
  };

  // Clearing captured_ first keeps a value from an earlier run in the same test from passing as
  // the result of this one. The tree itself is reused, so the case tables also show that flag
  // values do not carry over: after a run with --count=-3 the next one sees 5 again.
  Outcome Run(const std::vector<std::string>& args) {
    captured_.reset();
    std::ostringstream out;
    std::ostringstream err;
    auto result = Execute(root_, args, out, err);
    return {std::move(result), out.str(), err.str()};
  }

  // Each name must exist, as the child found is used at once for the next step. An empty path
  // gives the root.
  const Command& Find(const std::vector<std::string>& path) {
    const Command* command = &root_;
    for (const auto& name : path) command = command->FindChild(name);
    return *command;
  }

  Command root_;
  // Empty until a capturing handler runs; tests must check this, or the result of the run, before
  // reading flags from it.
  std::optional<FlagValues> captured_;
};

TEST_F(ParserTest, FlagValuesReachTheHandler) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    long long count;
    bool json;
    std::vector<std::string> items;
    std::vector<long long> ids;
    std::vector<std::string> positionals;
  };
  // Only the first = splits a flag from its value, so "--name=n=1" gives "n=1". A flag that needs
  // a value takes the next word whatever it looks like, which is why "--name --count" leaves count
  // at 5. A repeated single value keeps the last one, while repeated lists add up: "0,2" and "7"
  // give 0, 2, 7. A lone "-" is a positional, and "--" is dropped but turns what follows into
  // positionals.
  const Case cases[] = {
      {{"--name", "n"}, "n", 5, false, {}, {}, {}},
      {{"--name=n=1", "--count=-3"}, "n=1", -3, false, {}, {}, {}},
      {{"--name", "--count"}, "--count", 5, false, {}, {}, {}},
      {{"--name", "a", "--name", "b"}, "b", 5, false, {}, {}, {}},
      {{"--count", "-1", "--name", ""}, "", -1, false, {}, {}, {}},
      {{"--name", "n", "--json"}, "n", 5, true, {}, {}, {}},
      {{"--json=false", "--name", "n"}, "n", 5, false, {}, {}, {}},
      {{"--json=T", "--name", "n"}, "n", 5, true, {}, {}, {}},
      {{"--name", "n", "--items", "a,\"b,c\"", "--items=d"},
       "n",
       5,
       false,
       {"a", "b,c", "d"},
       {},
       {}},
      {{"--name", "n", "--ids", "0,2", "--ids", "7"}, "n", 5, false, {}, {0, 2, 7}, {}},
      {{"extra", "--name", "n", "more"}, "n", 5, false, {}, {}, {"extra", "more"}},
      {{"--name", "n", "--", "--json", "-x"}, "n", 5, false, {}, {}, {"--json", "-x"}},
      {{"-", "--name", "n"}, "n", 5, false, {}, {}, {"-"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"grp", "leaf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Run(args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
    // Must stop the test on failure, because the optional is dereferenced in the checks that
    // follow.
    ASSERT_TRUE(captured_.has_value());
    EXPECT_EQ(captured_->String("name"), c.name);
    EXPECT_EQ(captured_->Int("count"), c.count);
    EXPECT_EQ(captured_->Bool("json"), c.json);
    EXPECT_EQ(captured_->StringList("items"), c.items);
    EXPECT_EQ(captured_->IntList("ids"), c.ids);
    EXPECT_EQ(captured_->Args(), c.positionals);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(ParserTest, ChangedTellsGivenFromDefault) {
  // Both values equal their defaults, "" and 5. Changed must follow the presence of the flag on
  // the command line and not a comparison with the default.
  ASSERT_TRUE(Run({"grp", "leaf", "--name", "", "--count", "5"}).result.has_value());
  EXPECT_TRUE(captured_->Changed("name"));
  EXPECT_TRUE(captured_->Changed("count"));
  EXPECT_FALSE(captured_->Changed("json"));
  EXPECT_FALSE(captured_->Changed("items"));
}

// Most of these argument lists also lack the required --name, yet the parse error is the one
// reported: parsing finishes before required flags are checked.
TEST_F(ParserTest, ParseErrorsReportTheCommandUsage) {
  // In "-hx" the unknown x wins over the help letter before it. "--foo=1" is reported without its
  // value. A bad list element produces two quotations, first the whole argument "1,x" and then the
  // element "x".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"--version"}, "unknown flag: --version"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"--name", "n", "--count"}, "flag needs an argument: --count"},
      {{"--count", "abc"}, R"(invalid argument "abc" for "--count" flag: "abc" is not an integer)"},
      {{"--count="}, R"(invalid argument "" for "--count" flag: "" is not an integer)"},
      {{"--json=yes"},
       R"(invalid argument "yes" for "--json" flag: "yes" is not a boolean (use true or false))"},
      {{"--ids", "1,x"}, R"(invalid argument "1,x" for "--ids" flag: "x" is not an integer)"},
      {{"--items", "a\"b"},
       R"(invalid argument "a\"b" for "--items" flag: bare " in non-quoted field)"},
  };
  const std::string usage = UsageText(Find({"grp", "leaf"}));
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full = {"grp", "leaf"};
    full.insert(full.end(), args.begin(), args.end());
    const Outcome outcome = Run(full);
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().message(), message);
    // The printed form is the returned message with a prefix, followed by the usage of the command
    // that was being parsed.
    EXPECT_EQ(outcome.err, "Error: " + message + "\n" + usage + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(captured_.has_value()) << "handler ran";
  }
}

TEST_F(ParserTest, RequiredFlagsAreListedInNameOrder) {
  // The optional flag that is given must neither count towards the requirement nor show up in the
  // message.
  Outcome outcome = Run({"grp", "many", "--optional", "x"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), R"(required flag(s) "alpha", "mid", "zeta" not set)");
  EXPECT_EQ(outcome.err, "Error: required flag(s) \"alpha\", \"mid\", \"zeta\" not set\n" +
                             UsageText(Find({"grp", "many"})) + "\n");
  EXPECT_FALSE(captured_.has_value());

  // The value -1 is also the default of mid, yet it drops out of the missing list, so the check
  // looks at presence and not at value.
  outcome = Run({"grp", "many", "--mid", "-1"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), R"(required flag(s) "alpha", "zeta" not set)");

  // An explicit empty value satisfies the requirement.
  outcome = Run({"grp", "many", "--zeta=", "--alpha", "", "--mid", "0"});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
  EXPECT_EQ(captured_->String("zeta"), "");
}

TEST_F(ParserTest, BareValueFlagNeverTakesTheNextArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string passed;
    bool changed;
    bool json;
  };
  // Without = the flag becomes "true" and the next word is parsed on its own, so "--passed --json"
  // sets both. "--passed=" is a given empty value, told apart from an absent flag only by Changed.
  const Case cases[] = {
      {{"--passed"}, "true", true, false},
      {{"--passed", "--json"}, "true", true, true},
      {{"--json", "--passed"}, "true", true, true},
      {{"--passed=false"}, "false", true, false},
      {{"--passed="}, "", true, false},
      {{"--json"}, "", false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"grp", "strict"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Run(args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
    EXPECT_EQ(captured_->String("passed"), c.passed);
    EXPECT_EQ(captured_->Bool("json"), c.json);
    EXPECT_EQ(captured_->Changed("passed"), c.changed);
  }
}

TEST_F(ParserTest, RefusedPositionalNamesTheStrayWord) {
  const std::string usage = UsageText(Find({"grp", "strict"}));
  // The stray word is refused after the flag, before it and behind "--" alike, with the same
  // message each time.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"grp", "strict", "--passed", "false"},
           {"grp", "strict", "false", "--passed"},
           {"grp", "strict", "--", "false"},
       }) {
    const Outcome outcome = Run(args);
    ASSERT_FALSE(outcome.result.has_value());
    const std::string message = R"(unknown command "false" for "tool grp strict")";
    EXPECT_EQ(outcome.result.error().message(), message);
    // Although the message speaks of an unknown command, the full usage follows here, unlike the
    // short hint a group prints for a subcommand it does not have.
    EXPECT_EQ(outcome.err, "Error: " + message + "\n" + usage + "\n");
    EXPECT_FALSE(captured_.has_value());
  }
  // Other leaves ignore positionals (the leaf above has a required flag, given here).
  EXPECT_TRUE(Run({"grp", "leaf", "false", "--name", "n"}).result.has_value());
}

TEST_F(ParserTest, HelpWinsOverMissingRequiredFlags) {
  const std::string help = HelpText(Find({"grp", "leaf"}));
  // None of these pass --name, so help has to be answered before the required flags are checked.
  // In "grp --help leaf" the flag precedes the subcommand, yet the help shown is that of the leaf.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"grp", "leaf", "--help"},
           {"grp", "leaf", "-h"},
           {"grp", "leaf", "--count", "3", "-h", "stray"},
           {"grp", "--help", "leaf"},
           {"help", "grp", "leaf"},
       }) {
    const Outcome outcome = Run(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
    EXPECT_EQ(outcome.out, help);
    EXPECT_EQ(outcome.err, "");
    // Asking for help counts as success but must not run the command.
    EXPECT_FALSE(captured_.has_value());
  }
  // A parse error still beats --help, as it comes first.
  EXPECT_FALSE(Run({"grp", "leaf", "--help", "--bogus"}).result.has_value());
}

TEST_F(ParserTest, GroupsAndRootWithoutSubcommandShowHelp) {
  // The stored pointers stay usable because the tree is not changed between these runs. A bare
  // group or root is a success: the help goes to the output stream and the error stream stays
  // empty.
  const std::pair<std::vector<std::string>, const Command*> cases[] = {
      {{}, &root_},
      {{"-h"}, &root_},
      {{"help"}, &root_},
      {{"grp"}, &Find({"grp"})},
      {{"grp", "-h"}, &Find({"grp"})},
      {{"help", "grp"}, &Find({"grp"})},
  };
  for (const auto& [args, command] : cases) {
    const Outcome outcome = Run(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.out, HelpText(*command));
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(ParserTest, VersionFlagBelongsToTheRoot) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-v"}}) {
    const Outcome outcome = Run(args);
    ASSERT_TRUE(outcome.result.has_value());
    // Joins the root's name with the string given to SetVersion.
    EXPECT_EQ(outcome.out, "tool version 9.9 (lab)\n");
    EXPECT_EQ(outcome.err, "");
  }
  // Below the root -v has no meaning and is rejected like other unknown letters.
  const Outcome outcome = Run({"grp", "-v"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "unknown shorthand flag: 'v' in -v");
}

TEST_F(ParserTest, UnknownCommandPointsAtHelp) {
  // The root has no --name flag either, but the unknown command is reported first and what follows
  // it is not examined.
  Outcome outcome = Run({"nope", "--name", "x"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), R"(unknown command "nope" for "tool")");
  EXPECT_EQ(outcome.err,
            "Error: unknown command \"nope\" for \"tool\"\nRun 'tool --help' for usage.\n");
  EXPECT_EQ(outcome.out, "");

  outcome = Run({"grp", "nope"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.err,
            "Error: unknown command \"nope\" for \"tool grp\"\nRun 'tool grp --help' for usage.\n");

  // A near miss gets a suggestion.
  outcome = Run({"gpr"});
  ASSERT_FALSE(outcome.result.has_value());
  // The letters of "grp" are swapped here. The suggestion is part of the error message itself, so
  // callers that only read the result see it too; "nope" above is not close enough to get one.
  EXPECT_EQ(outcome.result.error().message(),
            "unknown command \"gpr\" for \"tool\"\n\nDid you mean this?\n\tgrp\n");
}

TEST_F(ParserTest, FlagsAreLocalToTheirCommand) {
  // The flag exists on the leaf but stands before its name, so it is judged against the group, and
  // it is the group's usage that gets printed.
  Outcome outcome = Run({"grp", "--json", "leaf", "--name", "n"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "unknown flag: --json");
  EXPECT_EQ(outcome.err, "Error: unknown flag: --json\n" + UsageText(Find({"grp"})) + "\n");

  outcome = Run({"grp", "strict", "--name", "n"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "unknown flag: --name");
}

TEST_F(ParserTest, HandlerErrorsAreReportedWithUsage) {
  const Outcome outcome = Run({"grp", "failing"});
  ASSERT_FALSE(outcome.result.has_value());
  // The handler's message arrives unchanged; the prefix and usage are added only in the printed
  // text.
  EXPECT_EQ(outcome.result.error().message(), "load mission: boom");
  EXPECT_EQ(outcome.err,
            "Error: load mission: boom\n" + UsageText(Find({"grp", "failing"})) + "\n");
}

}  // namespace
}  // namespace kestrom::lr::cli
