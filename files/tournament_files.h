#pragma once
// The files a tournament lives in, and the fixed lines of its report.

namespace zelka {

inline constexpr char kConfigFile[] = "tconf.dat";
inline constexpr char kTallyFile[] = "batstat.dat";
inline constexpr char kCountdownFile[] = "tround.dat";
inline constexpr char kRosterFile[] = "warlist.dat";
inline constexpr char kResultFile[] = "results.dat";
inline constexpr char kReportFile[] = "tstats.dat";
inline constexpr char kFinalFile[] = "final.dat";
inline constexpr char kBattleFile[] = "trun.bat";

inline constexpr const char* kReportHeader[] = {
    "Tournament Mode Battle Statistics",
    " ",
    "Round               South         Wins            North         Wins ",
    "-----------------   ------------------            ------------------",
};

// The second line of trun.bat after a round close: no battle is started.
inline constexpr char kNoBattle[] = "echo off";

}  // namespace zelka
