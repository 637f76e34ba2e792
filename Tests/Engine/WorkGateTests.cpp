/*
 * Checks when background work may run and how a wait is explained, from the pure decision rules up
 * to readings of a machine. The first tests hand WorkGate literal settings, snapshots and
 * timestamps and compare the exact texts it returns. The PowerFacts tests then replace the machine
 * with a temporary sysfs tree and scripted idle sources. The last two put SystemPowerSource on top
 * with a virtual clock, so log output and the reuse of readings can be checked without real
 * waiting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "Engine/SystemPowerSource.hpp"
#include "Engine/WorkGate.hpp"
#include "Platform/PowerFacts.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The arguments fill PowerSnapshot by position, and three of them are adjacent bools, so
// reordering its members would silently change what the tables mean. The idle time is in seconds,
// while the settings hold minutes.
PowerSnapshot machine(bool battery, bool hot, bool lowPower, double idle) {
    return PowerSnapshot{battery, hot, lowPower, idle};
}

// The order of the rows matters less than the order of the tests inside blockReason: battery wins
// over heat, and both come before the idle check. pauseWhenHot governs the power saver as well as
// heat, which is why the row with both set and the option off expects an open gate.
TEST(WorkGate, BlockReasonTable) {
    struct Case {
        const char* name;
        bool pauseOnBattery;
        bool pauseWhenHot;
        double idleMinutes;
        PowerSnapshot snapshot;
        // An estimate skips only the idle check; battery still holds it back.
        bool estimate;
        // An empty optional means the gate is open. Otherwise the whole text must match, including
        // the idle minutes, which are rounded down: 90 s is 1.5 min and prints as 1. The
        // comparison itself uses the unrounded value, so 149 s still waits for 2.5 min (150 s),
        // while exactly 300 s satisfies 5 min.
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"open", true, true, 5, machine(false, false, false, 3600), false, std::nullopt},
        {"battery", true, true, 5, machine(true, false, false, 3600), false, "on battery"},
        {"battery tested before heat", true, true, 5, machine(true, true, true, 0), false, "on battery"},
        {"battery ignored when not asked", false, true, 0, machine(true, false, false, 0), false, std::nullopt},
        {"hot", true, true, 5, machine(false, true, false, 3600), false, "too hot"},
        {"low power", true, true, 5, machine(false, false, true, 3600), false, "power saver"},
        {"heat ignored without pauseWhenHot", true, false, 0, machine(false, true, true, 0), false, std::nullopt},
        {"user active", true, true, 5, machine(false, false, false, 90), false, "user active (idle 1 of 5 min)"},
        {"fractional minutes", true, true, 2.5, machine(false, false, false, 149), false,
         "user active (idle 2 of 2.5 min)"},
        {"estimates ignore idle", true, true, 5, machine(false, false, false, 90), true, std::nullopt},
        {"estimates still wait for battery", true, true, 5, machine(true, false, false, 90), true, "on battery"},
        {"idle long enough", true, true, 5, machine(false, false, false, 300), false, std::nullopt},
        {"idleMinutes 0 never waits", true, true, 0, machine(false, false, false, 0), false, std::nullopt},
    };
    for (const auto& c : cases) {
        Settings s;
        s.pauseOnBattery = c.pauseOnBattery;
        s.pauseWhenHot = c.pauseWhenHot;
        s.idleMinutes = c.idleMinutes;
        EXPECT_EQ(WorkGate::blockReason(s, c.snapshot, c.estimate), c.reason) << c.name;
    }
}

// Two idle reasons that differ only in their minutes must give the same kind, so callers can
// compare kinds without seeing a change at each minute. Leading parentheses and blanks are
// skipped: "((  x (y" gives "x". Text with nothing but parentheses gives an empty string, which is
// distinct from the nullopt of an open gate.
TEST(WorkGate, GateKindIsTheTextBeforeTheFirstParenthesis) {
    EXPECT_EQ(WorkGate::gateKind(std::nullopt), std::nullopt);
    EXPECT_EQ(WorkGate::gateKind("user active (idle 1 of 5 min)"), "user active");
    EXPECT_EQ(WorkGate::gateKind("user active (idle 3 of 5 min)"), "user active");
    EXPECT_EQ(WorkGate::gateKind("on battery"), "on battery");
    EXPECT_EQ(WorkGate::gateKind("((  x (y"), "x");
    EXPECT_EQ(WorkGate::gateKind("(("), "");
}

// Zero minutes is how "do not wait" is stored, so switching off overwrites the custom 12, and
// switching on again yields the default 5 rather than the earlier value.
TEST(WorkGate, WaitsForIdleSetsTheDefaultOrZero) {
    Settings s;
    s.idleMinutes = 12;
    WorkGate::setWaitsForIdle(s, false);
    EXPECT_EQ(s.idleMinutes, 0);
    EXPECT_FALSE(WorkGate::waitsForIdle(s));
    WorkGate::setWaitsForIdle(s, true);
    EXPECT_EQ(s.idleMinutes, 5.0);
    EXPECT_TRUE(WorkGate::waitsForIdle(s));
}

TEST(WorkGate, ActiveHoursTable) {
    // Windows are wall-clock times, so the zone is pinned to make at(h, m) mean h:m on any host.
    // The C library may keep using the old zone until tzset rereads TZ.
    ScopedEnv tz("TZ", std::string("UTC"));
    ::tzset();
    const double midnight = 1'700'006'400;  // 2023-11-15 00:00 UTC
    auto at = [&](int h, int m) { return midnight + h * 3600 + m * 60; };
    struct Case {
        const char* window;
        int h, m;
        bool inside;
    };
    // The start minute belongs to the window and the end minute does not: 22:00 is inside
    // 22:00-06:00, 06:00 is outside. A start later than the end wraps past midnight. An empty,
    // unparsable or zero-length window sets no restriction, so a bad setting does not stop the
    // work.
    const Case cases[] = {
        {"22:00-06:00", 23, 30, true},  {"22:00-06:00", 5, 59, true},  {"22:00-06:00", 6, 0, false},
        {"22:00-06:00", 21, 59, false}, {"22:00-06:00", 22, 0, true},  {"09:00-17:00", 9, 0, true},
        {"09:00-17:00", 17, 0, false},  {"09:00-17:00", 8, 59, false}, {"", 3, 0, true},
        {"not a window", 3, 0, true},   {"09:00-09:00", 3, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkGate::inActiveHours(c.window, at(c.h, c.m)), c.inside) << c.window << " at " << c.h << ":" << c.m;
    }
    ::unsetenv("TZ");
    ::tzset();
}

// A block reason is reported whatever the counts are. Without one, the cooldown text appears only
// when the second argument is 0 and the third is not, so (3, 1) and (0, 0) both yield nothing. The
// file count gets a singular form and thousands separators.
TEST(WorkGate, WaitStatusTexts) {
    EXPECT_EQ(WorkGate::waitStatus(std::string("on battery"), 5, 5), "Waiting: on battery");
    EXPECT_EQ(WorkGate::waitStatus(std::nullopt, 0, 1), "Waiting: cooldown (1 file recently changed)");
    EXPECT_EQ(WorkGate::waitStatus(std::nullopt, 0, 12345), "Waiting: cooldown (12,345 files recently changed)");
    EXPECT_EQ(WorkGate::waitStatus(std::nullopt, 3, 1), std::nullopt);
    EXPECT_EQ(WorkGate::waitStatus(std::nullopt, 0, 0), std::nullopt);
}

// A fake /sys tree built from path -> content pairs.
void write(const std::string& path, const std::string& text) {
    // The sysfs paths are several levels deep and the temporary root starts empty, so the parents
    // must exist before the stream can create the file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The trailing newline imitates real sysfs attributes, so a reader has to strip it before
    // comparing words such as "Discharging".
    std::ofstream(path) << text << "\n";
}

TEST(PowerFacts, ReadsBatteryHeatAndProfileFromSysfs) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool battery, hot, lowPower;
    };
    // An online mains supply outweighs a battery that reports discharging, and a supply with scope
    // "Device" is left out. Temperatures are in thousandths of a degree. Reaching the hot trip
    // point exactly counts (95000 against 95000), but 85000 past a passive trip at 80000 does not.
    // Missing files read as false for all three facts.
    const Case cases[] = {
        {"nothing readable", {}, false, false, false},
        {"discharging laptop",
         {{"class/power_supply/BAT0/type", "Battery"}, {"class/power_supply/BAT0/status", "Discharging"},
          {"class/power_supply/AC/type", "Mains"}, {"class/power_supply/AC/online", "0"}},
         true, false, false},
        {"plugged in",
         {{"class/power_supply/BAT0/type", "Battery"}, {"class/power_supply/BAT0/status", "Discharging"},
          {"class/power_supply/AC/type", "Mains"}, {"class/power_supply/AC/online", "1"}},
         false, false, false},
        {"a mouse battery is not the machine's",
         {{"class/power_supply/hidpp/type", "Battery"}, {"class/power_supply/hidpp/scope", "Device"},
          {"class/power_supply/hidpp/status", "Discharging"}},
         false, false, false},
        {"zone at its hot trip point",
         {{"class/thermal/thermal_zone0/temp", "95000"}, {"class/thermal/thermal_zone0/trip_point_0_type", "passive"},
          {"class/thermal/thermal_zone0/trip_point_0_temp", "80000"},
          {"class/thermal/thermal_zone0/trip_point_1_type", "hot"},
          {"class/thermal/thermal_zone0/trip_point_1_temp", "95000"}},
         false, true, false},
        {"passive trip alone is not serious",
         {{"class/thermal/thermal_zone0/temp", "85000"}, {"class/thermal/thermal_zone0/trip_point_0_type", "passive"},
          {"class/thermal/thermal_zone0/trip_point_0_temp", "80000"},
          {"class/thermal/thermal_zone0/trip_point_1_type", "critical"},
          {"class/thermal/thermal_zone0/trip_point_1_temp", "105000"}},
         false, false, false},
        {"low-power profile", {{"firmware/acpi/platform_profile", "low-power"}}, false, false, true},
        {"balanced profile", {{"firmware/acpi/platform_profile", "balanced"}}, false, false, false},
    };
    for (const auto& c : cases) {
        // A fresh root for each case keeps the files of one row from leaking into the next.
        TempDir root;
        for (const auto& [path, text] : c.files) write(root / path, text);
        sys::PowerFacts facts(root.path(), root / "dev");
        EXPECT_EQ(facts.onBattery(), c.battery) << c.name;
        EXPECT_EQ(facts.thermalSerious(), c.hot) << c.name;
        EXPECT_EQ(facts.lowPowerMode(), c.lowPower) << c.name;
    }
}

// An idle source with a fixed answer that counts how often it was asked.
class FixedIdle final : public sys::IdleSource {
public:
    explicit FixedIdle(std::optional<double> answer) : answer_(answer) {}
    std::optional<double> idleSeconds(double) const override {
        asked.fetch_add(1);
        return answer_;
    }
    // Mutable because idleSeconds is const, and the sources are held through pointers to const.
    mutable std::atomic<int> asked{0};

private:
    std::optional<double> answer_;
};

TEST(PowerFacts, IdleTimeComesFromTheFirstSourceThatAnswers) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> answers;
        std::optional<double> idle;
        int asked;  // how many sources were asked
    };
    // The sources are asked in order and the search stops at the first engaged optional. In the
    // last row the second source answers 0, which must count as an answer: the result is 0 after
    // two calls, and the 30 is never requested.
    const Case cases[] = {
        {"no sources", {}, std::nullopt, 0},
        {"none answers", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt, 3},
        {"the first", {12, 30, std::nullopt}, 12, 1},
        {"after two silent ones", {std::nullopt, std::nullopt, 30}, 30, 3},
        {"zero is an answer", {std::nullopt, 0, 30}, 0, 2},
    };
    for (const auto& c : cases) {
        // The same objects sit in both vectors: PowerFacts takes the interface pointers, while the
        // concrete ones keep the counters readable afterwards.
        std::vector<std::shared_ptr<FixedIdle>> fakes;
        std::vector<std::shared_ptr<const sys::IdleSource>> sources;
        for (const auto& answer : c.answers) {
            fakes.push_back(std::make_shared<FixedIdle>(answer));
            sources.push_back(fakes.back());
        }
        TempDir root;
        const sys::PowerFacts facts(root.path(), sources);
        EXPECT_EQ(facts.idleSeconds(1000), c.idle) << c.name;
        int asked = 0;
        for (const auto& fake : fakes) asked += fake->asked.load();
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// When no source can tell the idle time, waiting for it would hold the work
// back for ever: the user counts as away, and the log says so once.
TEST(PowerFacts, NoIdleSourceOpensTheIdleGateAndSaysSoOnce) {
    TempDir support;
    // Set before any power source is built, so that the log lands in the temporary directory that
    // logLines reads.
    ScopedEnv supportDir("TARNWICK_SUPPORT_DIR", support.path());
    auto clock = std::make_shared<VirtualClock>(1000);
    TempDir root;
    Settings settings;
    // With a default of 0 the idle gate would be open anyway and the checks below would prove
    // nothing.
    ASSERT_GT(settings.idleMinutes, 0);
    const auto logLines = [&] {
        std::ifstream in(support / "tarnwick.log");
        int count = 0;
        // Adds 1 for a matching line and 0 otherwise. If the log does not exist yet, the loop
        // never runs and the count is 0.
        for (std::string line; std::getline(in, line);) count += line.find("idle time: no source answers") != std::string::npos;
        return count;
    };

    SystemPowerSource answering(sys::PowerFacts(root.path(), {std::make_shared<FixedIdle>(90)}), clock);
    EXPECT_EQ(WorkGate::blockReason(settings, answering.snapshot(), false), "user active (idle 1 of 5 min)");
    EXPECT_EQ(logLines(), 0);

    SystemPowerSource silent(
        sys::PowerFacts(root.path(), {std::make_shared<FixedIdle>(std::nullopt), std::make_shared<FixedIdle>(std::nullopt)}),
        clock);
    // The root is empty, so no other gate can interfere and the result depends on the idle time
    // alone. Repeating the snapshot shows that the message is not logged again.
    for (int tick = 0; tick < 3; ++tick) {
        const PowerSnapshot snapshot = silent.snapshot();
        EXPECT_FALSE(snapshot.onBattery || snapshot.thermalSerious || snapshot.lowPowerMode);
        EXPECT_EQ(WorkGate::blockReason(settings, snapshot, false), std::nullopt) << "tick " << tick;
    }
    EXPECT_EQ(logLines(), 1);
}

// A batch asks the gate before each file: the machine is read again only
// once the last reading is a second old, so small files do not each pay for
// the power supplies, thermal zones and idle sources.
TEST(PowerFacts, ReadingsWithinASecondShareOneLookAtTheMachine) {
    auto clock = std::make_shared<VirtualClock>(1000);
    TempDir root;
    auto idle = std::make_shared<FixedIdle>(90);
    SystemPowerSource source(sys::PowerFacts(root.path(), {idle}), clock);
    struct Step {
        double advance;
        int asked;
    };
    // The expected counts are cumulative. The first snapshot has no earlier reading to reuse, so
    // it asks at time 1000. The readings at 1000.5 and 1000.75 reuse that one; at 1001 it is
    // exactly one second old and is replaced. These fractions are exact in binary, so the sum hits
    // the boundary without rounding.
    for (const Step step : {Step{0, 1}, Step{0, 1}, Step{0.5, 1}, Step{0.25, 1}, Step{0.25, 2}, Step{0, 2}, Step{60, 3}}) {
        clock->advance(step.advance);
        EXPECT_EQ(source.snapshot().idleSeconds, 90);
        EXPECT_EQ(idle->asked.load(), step.asked) << "at " << clock->now();
    }
}

}  // namespace
}  // namespace tarnwick
