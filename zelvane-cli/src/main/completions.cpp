// Walks the CLI11 definition and writes bash, zsh and fish completion scripts.
#include "zelvane_cli/completions.hpp"

#include <fmt/format.h>

#include <vector>

#include "zelvane_cli/cli.hpp"

namespace zelvane_cli::completions {
namespace {

// Generates shell completion scripts from the CLI11 definition, so the scripts offer the
// subcommands and flags that the parser knows. The definition is first copied into a plain model
// of names, help texts and flags, and one writer per shell then turns that model into text. Help
// texts end up inside single-quoted shell strings, so they must pass through the escaping helpers
// on the way.
struct Flag {
  std::string short_name;  // without "-"
  std::string long_name;   // without "--"
  std::string help;
  bool takes_value = false;
};

struct Command {
  std::string name;
  std::string help;
  std::vector<Flag> flags;
};

struct Model {
  std::vector<Flag> top_flags;
  std::vector<Command> commands;
};

std::vector<Flag> flags_of(const CLI::App& app) {
  std::vector<Flag> flags;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional()) continue;
    if (opt->get_group().empty()) continue;  // hidden: for tests only
    Flag f;
    if (!opt->get_snames().empty()) f.short_name = opt->get_snames().front();
    if (!opt->get_lnames().empty()) f.long_name = opt->get_lnames().front();
    f.help = opt->get_description();
    f.takes_value = opt->get_items_expected_min() > 0;
    flags.push_back(f);
  }
  return flags;
}

// Copies strings out of the definition, so the model stays usable after `def` is destroyed.
Model build_model() {
  auto def = cli::make_definition();
  Model model;
  model.top_flags = flags_of(*def.app);
  for (const CLI::App* sub : def.app->get_subcommands({})) {
    model.commands.push_back({sub->get_name(), sub->get_description(), flags_of(*sub)});
  }
  return model;
}

// A single-quoted shell string can't contain a quote, so each one closes the string, adds an
// escaped quote and reopens it: don't becomes don'\''t.
std::string escape_single(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Brackets and colons delimit the parts of a zsh completion spec, so in help text they need a
// backslash: "a: b" becomes "a\: b".
std::string zsh_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return escape_single(out);
}

// Each word brings its own leading space, so lists can be joined end to end without a separator.
std::string words(const std::vector<Flag>& flags) {
  std::string out;
  for (const auto& f : flags) {
    if (!f.short_name.empty()) out += " -" + f.short_name;
    if (!f.long_name.empty()) out += " --" + f.long_name;
  }
  return out;
}

std::string bash(const Model& m) {
  std::string names;
  for (const auto& c : m.commands) names += " " + c.name;
  std::string cases;
  for (const auto& c : m.commands) {
    std::string value_flags;
    for (const auto& f : c.flags) {
      if (!f.takes_value) continue;
      if (!f.short_name.empty()) value_flags += (value_flags.empty() ? "" : "|") + ("-" + f.short_name);
      if (!f.long_name.empty()) value_flags += (value_flags.empty() ? "" : "|") + ("--" + f.long_name);
    }
    std::string extra = c.name == "help" ? names : "";
    cases += fmt::format("    {})\n", c.name);
    if (!value_flags.empty()) cases += fmt::format("      case \"$prev\" in {}) return 0 ;; esac\n", value_flags);
    cases +=
        fmt::format("      COMPREPLY=( $(compgen -W '{}{}' -- \"$cur\") )\n      return 0 ;;\n", words(c.flags), extra);
  }
  return fmt::format(R"(# bash completion for zelvane
_zelvane() {{
  local cur prev cmd i
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  cmd=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -*) ;;
      *) cmd="${{COMP_WORDS[i]}}"; break ;;
    esac
  done
  case "$cmd" in
    "")
      COMPREPLY=( $(compgen -W '{}{}' -- "$cur") )
      return 0 ;;
{}  esac
}}
complete -F _zelvane zelvane
)",
                     words(m.top_flags), names, cases);
}

std::string zsh(const Model& m) {
  auto specs = [](const std::vector<Flag>& flags) {
    std::string out;
    for (const auto& f : flags) {
      const std::string value = f.takes_value ? ":value:" : "";
      const std::string help = zsh_escape(f.help);
      if (!f.short_name.empty() && !f.long_name.empty()) {
        // For -p and --port this writes '(-p --port)'{-p,--port}'[...]:value:'. The shell expands
        // the unquoted braces into two specs, and the group in parentheses stops zsh from offering
        // one form after the other was used.
        out += fmt::format("    '(-{0} --{1})'{{-{0},--{1}}}'[{2}]{3}' \\\n", f.short_name, f.long_name, help, value);
      } else if (!f.long_name.empty()) {
        out += fmt::format("    '--{}[{}]{}' \\\n", f.long_name, help, value);
      } else {
        out += fmt::format("    '-{}[{}]{}' \\\n", f.short_name, help, value);
      }
    }
    return out;
  };
  std::string described, cases;
  for (const auto& c : m.commands) {
    described += fmt::format("    '{}:{}'\n", c.name, zsh_escape(c.help));
    // Every spec line ends in a continuation backslash, so the closing '*::arg:->args' line must
    // follow even when a command has no flags.
    cases += fmt::format("        {})\n          _arguments \\\n{}            '*::arg:->args'\n          ;;\n", c.name,
                         specs(c.flags));
  }
  // The double colon in '*::arg' narrows `words` to the remaining arguments, which is why the
  // script finds the subcommand in $words[1].
  return fmt::format(R"(#compdef zelvane
# zsh completion for zelvane
_zelvane() {{
  local -a commands
  commands=(
{}  )
  _arguments -C \
{}    '1: :->command' \
    '*::arg:->args'
  case $state in
    command)
      _describe 'command' commands
      ;;
    args)
      case $words[1] in
{}      esac
      ;;
  esac
}}
_zelvane "$@"
)",
                     described, specs(m.top_flags), cases);
}

std::string fish(const Model& m) {
  std::string names;
  for (const auto& c : m.commands) names += (names.empty() ? "" : " ") + c.name;
  std::string out = "# fish completion for zelvane\ncomplete -c zelvane -f\n";
  // The condition decides when a flag is offered: top-level flags before a subcommand is given, a
  // command's own flags after it. "-r" tells fish that the flag needs a value.
  auto flag_line = [](const std::string& condition, const Flag& f) {
    std::string line = "complete -c zelvane -n '" + condition + "'";
    if (!f.short_name.empty()) line += " -s " + f.short_name;
    if (!f.long_name.empty()) line += " -l " + f.long_name;
    if (f.takes_value) line += " -r";
    line += " -d '" + escape_single(f.help) + "'\n";
    return line;
  };
  for (const auto& f : m.top_flags) out += flag_line("__fish_use_subcommand", f);
  for (const auto& c : m.commands) {
    out += fmt::format("complete -c zelvane -n '__fish_use_subcommand' -a {} -d '{}'\n", c.name, escape_single(c.help));
    for (const auto& f : c.flags) out += flag_line("__fish_seen_subcommand_from " + c.name, f);
  }
  // The argument of "help" is itself a subcommand name, so the whole list is offered there.
  out += fmt::format("complete -c zelvane -n '__fish_seen_subcommand_from help' -a '{}'\n", names);
  return out;
}

}  // namespace

// An unknown shell name gives an empty string, which can't be mistaken for a script since each
// writer emits fixed text.
std::string generate(const std::string& shell) {
  const Model model = build_model();
  if (shell == "bash") return bash(model);
  if (shell == "zsh") return zsh(model);
  if (shell == "fish") return fish(model);
  return {};
}

}  // namespace zelvane_cli::completions
