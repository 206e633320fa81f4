/*
 * Keeps one table that ties each runner setting to its command-line spellings, its text in a saved
 * record and its field in Settings. An option's value is parsed by the entry's fromOption, which
 * returns an error message or nothing. toRecord and fromRecord turn the field into record text and
 * back. copy moves just that one field, so ApplyGiven can carry over only the settings that were
 * given. SettingOfOption finds an entry by the exact spelling typed.
 */
#include "outside/runzelka/settings.h"

#include <unistd.h>

#include <algorithm>

#include "outside/runzelka/options.h"
#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

using OptionError = std::optional<std::string>;

// Stores the parsed number in into only when it is whole and no greater than most; otherwise into
// keeps its old value and the message names the spelling used, e.g. "-j" with "2000" gives "-j
// needs a whole number from 0 to 1000, not 2000".
OptionError WholeNumberUpTo(const std::string& value, int most, std::string_view option,
                            int& into) {
  auto number = WholeNumber(value);
  if (!number || *number > most)
    return std::string(option) + " needs a whole number from 0 to " + std::to_string(most) +
           ", not " + value;
  into = *number;
  return std::nullopt;
}

// Record counterpart of WholeNumberUpTo: it checks only the lower bound and has no upper one, and
// it leaves into unchanged when it returns false.
bool WholeNumberAtLeast(const std::string& text, int least, int& into) {
  auto number = WholeNumber(text);
  if (!number || *number < least) return false;
  into = *number;
  return true;
}

// Seconds above 0, or "off" for none.
std::optional<double> ParseDelay(const std::string& text) {
  // "off" maps to 0, which the flush-delay entry's toRecord writes back as "off", so a
  // switched-off delay survives a record round trip.
  return text == "off" ? std::optional<double>(0) : ParseSeconds(text);
}

// Entries are searched and applied in this order. Each fromOption is given the spelling that was
// used, so one entry can serve several, as -j/--jobs and --guesses/--no-guesses do.
const std::vector<Setting> kSettings = {
    {.key = "zelka",
     .options = {"--zelka"},
     .inEveryRecord = true,
     .fromOption = [](std::string_view, const std::string& value,
                      Settings& settings) -> OptionError {
       settings.zelka = value;
       return std::nullopt;
     },
     .toRecord = [](const Settings& settings) { return settings.zelka; },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           settings.zelka = text;
           return true;
         },
     .copy = [](const Settings& from, Settings& to) { to.zelka = from.zelka; }},
    {.key = "battle",
     .options = {"--battle"},
     .inEveryRecord = true,
     .fromOption = [](std::string_view, const std::string& value,
                      Settings& settings) -> OptionError {
       settings.battle = value;
       return std::nullopt;
     },
     .toRecord = [](const Settings& settings) { return settings.battle; },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           settings.battle = text;
           return true;
         },
     .copy = [](const Settings& from, Settings& to) { to.battle = from.battle; }},
    {.key = "battle-timeout",
     .options = {"--battle-timeout"},
     .inEveryRecord = true,
     .fromOption = [](std::string_view, const std::string& value,
                      Settings& settings) -> OptionError {
       // On a bad value the field is left as it was and only the message comes back.
       auto seconds = ParseSeconds(value);
       if (!seconds) return "--battle-timeout needs a number of seconds above 0, not " + value;
       settings.battleTimeout = *seconds;
       return std::nullopt;
     },
     .toRecord = [](const Settings& settings) { return SecondsText(settings.battleTimeout); },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           // Text that does not parse returns false and leaves the timeout untouched.
           auto seconds = ParseSeconds(text);
           if (seconds) settings.battleTimeout = *seconds;
           return seconds.has_value();
         },
     .copy = [](const Settings& from, Settings& to) { to.battleTimeout = from.battleTimeout; }},
    {.key = "fast",
     .options = {"--fast"},
     .flag = true,
     .inEveryRecord = true,
     .fromOption = [](std::string_view, const std::string&, Settings& settings) -> OptionError {
       // A flag: its presence alone turns fast on, and this entry never turns it off.
       settings.fast = true;
       return std::nullopt;
     },
     .toRecord = [](const Settings& settings) { return std::string(settings.fast ? "1" : "0"); },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           // Only exactly "1" reads back as on; any other text means off and is still accepted.
           settings.fast = text == "1";
           return true;
         },
     .copy = [](const Settings& from, Settings& to) { to.fast = from.fast; }},
    {.key = "jobs",
     .options = {"-j", "--jobs"},
     .fromOption = [](std::string_view option, const std::string& value, Settings& settings)
         -> OptionError { return WholeNumberUpTo(value, 1000, option, settings.jobs); },
     .toRecord = [](const Settings& settings) { return std::to_string(settings.jobs); },
     .fromRecord = [](const std::string& text,
                      Settings& settings) { return WholeNumberAtLeast(text, 1, settings.jobs); },
     .copy = [](const Settings& from, Settings& to) { to.jobs = from.jobs; }},
    {.key = "launcher",
     .options = {"--launcher"},
     .fromOption = [](std::string_view, const std::string& value,
                      Settings& settings) -> OptionError {
       // The value is split into words on blanks and the record joins them with tabs, e.g. "nice
       // -n 5" is stored as "nice\t-n\t5". Refusing tabs here means splitting the record on tabs
       // gives back the same words.
       if (value.find_first_of("\t\r\n") != std::string::npos)
         return "--launcher takes words split by blanks, without tabs or line breaks";
       settings.launcher = SplitOn(value, ' ');
       return std::nullopt;
     },
     .toRecord = [](const Settings& settings) { return Join(settings.launcher, "\t"); },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           settings.launcher = SplitOn(text, '\t');
           return true;
         },
     .copy = [](const Settings& from, Settings& to) { to.launcher = from.launcher; }},
    {.key = "flush",
     .options = {"--flush"},
     .fromOption = [](std::string_view, const std::string& value,
                      Settings& settings) -> OptionError {
       if (value != "full" && value != "off") return "--flush takes full or off, not " + value;
       settings.flush = value == "full";
       return std::nullopt;
     },
     .toRecord =
         [](const Settings& settings) { return std::string(settings.flush ? "full" : "off"); },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           // The field is set before the text is checked, so text other than "full" or "off" turns
           // flush on while returning false.
           settings.flush = text != "off";
           return text == "full" || text == "off";
         },
     .copy = [](const Settings& from, Settings& to) { to.flush = from.flush; }},
    {.key = "flush-delay",
     .options = {"--flush-delay"},
     .fromOption = [](std::string_view, const std::string& value,
                      Settings& settings) -> OptionError {
       auto seconds = ParseDelay(value);
       if (!seconds) return "--flush-delay takes a number of seconds above 0 or off, not " + value;
       settings.flushDelay = *seconds;
       return std::nullopt;
     },
     .toRecord =
         [](const Settings& settings) {
           // A delay of 0 or below is written as "off", which ParseDelay reads back as 0.
           return settings.flushDelay > 0 ? SecondsText(settings.flushDelay) : std::string("off");
         },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           auto seconds = ParseDelay(text);
           if (seconds) settings.flushDelay = *seconds;
           return seconds.has_value();
         },
     .copy = [](const Settings& from, Settings& to) { to.flushDelay = from.flushDelay; }},
    {.key = "retries",
     .options = {"--retries"},
     .fromOption = [](std::string_view option, const std::string& value, Settings& settings)
         -> OptionError { return WholeNumberUpTo(value, 100, option, settings.retries); },
     .toRecord = [](const Settings& settings) { return std::to_string(settings.retries); },
     .fromRecord = [](const std::string& text,
                      Settings& settings) { return WholeNumberAtLeast(text, 0, settings.retries); },
     .copy = [](const Settings& from, Settings& to) { to.retries = from.retries; }},
    {.key = "guesses",
     .options = {"--guesses", "--no-guesses"},
     .flag = true,
     .fromOption = [](std::string_view option, const std::string&,
                      Settings& settings) -> OptionError {
       // Both spellings share this entry, and the spelling itself picks the value: "--no-guesses"
       // gives false.
       settings.guesses = option == "--guesses";
       return std::nullopt;
     },
     .toRecord = [](const Settings& settings) { return std::string(settings.guesses ? "1" : "0"); },
     .fromRecord =
         [](const std::string& text, Settings& settings) {
           // Only "0" reads back as off; any other text turns guesses on.
           settings.guesses = text != "0";
           return true;
         },
     .copy = [](const Settings& from, Settings& to) { to.guesses = from.guesses; }},
};

}  // namespace

std::span<const Setting> AllSettings() { return kSettings; }

// Linear search in table order that returns the first entry listing the exact spelling, or nullptr
// for an unknown option. The pointer refers into the static table.
const Setting* SettingOfOption(std::string_view option) {
  for (const Setting& setting : kSettings)
    if (std::find(setting.options.begin(), setting.options.end(), option) != setting.options.end())
      return &setting;
  return nullptr;
}

void ApplyGiven(const GivenSettings& given, Settings& settings, bool resume) {
  for (const Setting& setting : kSettings) {
    // Settings whose key was not given keep their current values.
    if (!given.keys.contains(setting.key)) continue;
    // On resume, an entry not marked resumeMayChange stops with a usage exit that names its last
    // spelling, e.g. "--no-guesses" for guesses. Entries earlier in the table have already been
    // copied when this throws.
    if (resume && !setting.resumeMayChange)
      throw Stop{kExitUsage, std::string(setting.options.back()) +
                                 " cannot change once the tournament has started"};
    // Copies only this entry's field from given.values, leaving every other field of settings as
    // it was.
    setting.copy(given.values, settings);
  }
}

}  // namespace runzelka
