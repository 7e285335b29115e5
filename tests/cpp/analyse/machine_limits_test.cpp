// Machine limits by source: the firmware a flavour names, the producer's
// settings over its defaults, the G-code's commands over both, and the units
// of the commands per firmware.
#include "analyse/gcode_analyser.hpp"
#include "analyse/machine_limits.hpp"
#include "analyse/producer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include <string>
#include <string_view>

namespace zantic::analyse {
namespace {

// Checks which source each machine limit comes from and which source wins. G-code text goes line
// by line, without its line feeds, through a ProducerRecognizer; machine_setup turns the resulting
// Recognition into limits with a source beside each, and a GCodeAnalyser built on that setup lets
// the commands it is fed override them. expect_limits compares value and source together, so a
// right number from the wrong place still fails. The last test checks the defaults by the print
// time they lead to.
Recognition recognise(std::string_view text) {
    ProducerRecognizer recognizer;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line feed runs to the end of the text; pos then becomes size + 1
        // and the loop stops. Text ending in a line feed feeds no extra empty line, because pos
        // then equals the size.
        if (end == std::string_view::npos)
            end = text.size();
        recognizer.feed_line(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return recognizer.finish();
}

double value(const MachineSetup& m, LimitField f) { return limit_value(m.limits, f); }
// The enumerator's number is the index, so the sources array has to keep the order of LimitField.
LimitSource source(const MachineSetup& m, LimitField f) { return m.sources[static_cast<size_t>(f)]; }

struct Expected {
    LimitField field;
    double value;
    LimitSource source;
};

// Compares the doubles exactly, which works because the expected values are whole numbers. Fields
// missing from the list are not checked, so a test has to name each limit it wants to pin down.
void expect_limits(const MachineSetup& m, std::initializer_list<Expected> expected) {
    for (const Expected& e : expected) {
        EXPECT_EQ(value(m, e.field), e.value) << limit_name(e.field);
        EXPECT_EQ(source(m, e.field), e.source) << limit_name(e.field);
    }
}

// The same word means different firmware depending on who wrote it. Cura's ";FLAVOR:Marlin" is
// Marlin 2, while "gcode_flavor = marlin" is the legacy one; Cura's "RepRap" is RepRapFirmware,
// while "gcode_flavor = reprap" is Marlin 2. The last case names no flavour and falls back to
// Marlin 2.
TEST(MachineLimits, FirmwareFromTheProducersFlavour) {
    const struct {
        const char* text;
        Firmware firmware;
    } cases[] = {
        {";FLAVOR:Marlin\n;Generated with Cura_SteamEngine 4.13.0\nG28\n", Firmware::Marlin2},
        {";FLAVOR:RepRap\n;Generated with Cura_SteamEngine 4.13.0\nG28\n", Firmware::RepRapFirmware},
        {";FLAVOR:UltiGCode\n;Generated with Cura_SteamEngine 4.13.0\nG28\n", Firmware::MarlinLegacy},
        {";FLAVOR:Griffin\n;Generated with Cura_SteamEngine 4.13.0\nG28\n", Firmware::MarlinLegacy},
        {"G28\n; gcode_flavor = klipper\n", Firmware::Klipper},
        {"G28\n; gcode_flavor = reprapfirmware\n", Firmware::RepRapFirmware},
        {"G28\n; gcode_flavor = marlin2\n", Firmware::Marlin2},
        {"G28\n; gcode_flavor = marlin\n", Firmware::MarlinLegacy},
        {"G28\n; gcode_flavor = reprap\n", Firmware::Marlin2},
        {"G28\nG1 X10\n", Firmware::Marlin2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firmware_of(recognise(c.text)), c.firmware) << c.text;
}

TEST(MachineLimits, DefaultsDifferPerFirmware) {
    const MachineLimits marlin2 = firmware_limits(Firmware::Marlin2);
    const MachineLimits legacy = firmware_limits(Firmware::MarlinLegacy);
    const MachineLimits rrf = firmware_limits(Firmware::RepRapFirmware);
    const MachineLimits klipper = firmware_limits(Firmware::Klipper);
    // Marlin 2 corners by junction deviation, legacy Marlin by jerk; a junction deviation of 0 is
    // how the limits say that jerk applies.
    EXPECT_EQ(marlin2.print_acceleration, 3000.0);
    EXPECT_EQ(marlin2.junction_deviation, 0.013);
    EXPECT_EQ(legacy.max_jerk[AXIS_X], 20.0);
    EXPECT_EQ(legacy.junction_deviation, 0.0);
    EXPECT_EQ(rrf.max_acceleration[AXIS_X], 500.0);
    EXPECT_EQ(rrf.max_jerk[AXIS_X], 15.0);
    // Klipper derives the deviation from its square corner velocity: v^2 * (sqrt(2) - 1) /
    // acceleration. With 5 mm/s and 3000 mm/s^2 that is 25 * 0.41421 / 3000, about 0.00345 mm. The
    // square root is rounded, hence the tolerance.
    EXPECT_NEAR(klipper.junction_deviation, 25 * (std::sqrt(2.0) - 1) / 3000, 1e-15);
    // A setup of no recognised producer is Marlin 2's, every limit from the firmware.
    const MachineSetup none;
    EXPECT_EQ(none.firmware, Firmware::Marlin2);
    EXPECT_EQ(none.limits.print_acceleration, marlin2.print_acceleration);
    for (const LimitSource s : none.sources)
        EXPECT_EQ(s, LimitSource::Firmware);
}

TEST(MachineLimits, SettingsDumpOverTheFirmwareDefaults) {
    // PrusaSlicer's trailing run: lists give their first (normal mode) value;
    // the travel acceleration follows the extruding one where it is 0.
    const MachineSetup prusa = machine_setup(recognise("G28\nG1 X10\n"
                                                       "; gcode_flavor = marlin2\n"
                                                       "; machine_max_acceleration_extruding = 4000,1250\n"
                                                       "; machine_max_acceleration_retracting = 1200,1200\n"
                                                       "; machine_max_acceleration_travel = 0,0\n"
                                                       "; machine_max_acceleration_x = 9000,1000\n"
                                                       "; machine_max_feedrate_e = 120,120\n"
                                                       "; machine_max_jerk_x = 15,8\n"
                                                       "; machine_max_jerk_y = 14,8\n"
                                                       "; max_print_speed = 80\n"));
    constexpr LimitSource SETTINGS = LimitSource::Settings;
    // Junction deviation appears nowhere in the dump, yet its source is Settings: stating a jerk
    // is what sets it to 0. Leaving the source at Firmware would wrongly present the 0 as Marlin
    // 2's default, which is 0.013.
    expect_limits(prusa, {
                             {LimitField::PrintAcceleration, 4000, SETTINGS},
                             {LimitField::TravelAcceleration, 4000, SETTINGS},
                             {LimitField::RetractAcceleration, 1200, SETTINGS},
                             {LimitField::MaxAccelerationX, 9000, SETTINGS},
                             {LimitField::MaxFeedrateE, 120, SETTINGS},
                             {LimitField::JerkX, 15, SETTINGS},
                             {LimitField::JerkY, 14, SETTINGS},
                             // Jerk stated: the firmware's junction deviation no longer corners.
                             {LimitField::JunctionDeviation, 0, SETTINGS},
                             // max_print_speed caps the slicer's own speeds, not the machine.
                             {LimitField::MaxFeedrateX, 300, LimitSource::Firmware},
                         });
}

TEST(MachineLimits, CuraSettingsCountTheirControlsOnlyWhenOn) {
    const std::string head = ";FLAVOR:Marlin\n;Generated with Cura_SteamEngine 4.13.0\nG28\n";
    // Each "\\\\n" in this literal puts two backslashes and an n into the text. Undoing the JSON
    // escape leaves one backslash and an n, which separates one setting from the next, so the
    // number of backslashes matters.
    const std::string machine = "\\\\nmachine_acceleration = 1500\\\\nmachine_max_jerk_xy = 12"
                                "\\\\nmachine_max_feedrate_z = 10\\\\nacceleration_print = 700"
                                "\\\\njerk_print = 9";
    const MachineSetup off =
        machine_setup(recognise(head + ";SETTING_3 {\"global_quality\": \"[values]" + machine + "\\\\n\"}\n"));
    constexpr LimitSource SETTINGS = LimitSource::Settings;
    // acceleration_print = 700 and jerk_print = 9 are in the text but do not count, since nothing
    // enables them. The single machine_acceleration fills the print, travel and retract limits,
    // and machine_max_jerk_xy fills both axes.
    expect_limits(off, {
                           {LimitField::PrintAcceleration, 1500, SETTINGS},
                           {LimitField::TravelAcceleration, 1500, SETTINGS},
                           {LimitField::RetractAcceleration, 1500, SETTINGS},
                           {LimitField::JerkX, 12, SETTINGS},
                           {LimitField::JerkY, 12, SETTINGS},
                           {LimitField::MaxFeedrateZ, 10, SETTINGS},
                       });

    const MachineSetup on =
        machine_setup(recognise(head + ";SETTING_3 {\"global_quality\": \"[values]" + machine +
                                "\\\\nacceleration_enabled = True\\\\njerk_enabled = True\\\\n\"}\n"));
    // With the controls on, 700 replaces 1500 for printing and 9 replaces 12 for jerk. Travel has
    // no setting of its own here, so it keeps the machine's 1500.
    expect_limits(on, {
                          {LimitField::PrintAcceleration, 700, SETTINGS},
                          {LimitField::TravelAcceleration, 1500, SETTINGS},
                          {LimitField::JerkX, 9, SETTINGS},
                      });
}

TEST(MachineLimits, GCodeCommandsOverSettingsAndTheirUnitsPerFirmware) {
    // This text names a flavour but states no limits, so the analyser starts from RepRapFirmware's
    // defaults alone.
    MachineSetup rrf = machine_setup(recognise(";FLAVOR:RepRap\n;Generated with Cura_SteamEngine 4.13.0\nG28\n"));
    GCodeAnalyser analyser(rrf);
    analyser.feed_text("M203 X12000 Y6000\nM566 X600\nM204 P800\n");
    // RepRapFirmware counts M203 in mm/min, M566 too.
    constexpr LimitSource GCODE = LimitSource::GCode;
    // Per minute to per second: 12000 / 60 = 200, 6000 / 60 = 100 and 600 / 60 = 10. M204 is an
    // acceleration and is taken as it stands; its P sets only the printing one, so travel stays at
    // the firmware's 10000.
    expect_limits(analyser.machine(), {
                                          {LimitField::MaxFeedrateX, 200, GCODE},
                                          {LimitField::MaxFeedrateY, 100, GCODE},
                                          {LimitField::JerkX, 10, GCODE},
                                          {LimitField::PrintAcceleration, 800, GCODE},
                                          {LimitField::TravelAcceleration, 10000, LimitSource::Firmware},
                                      });

    // Marlin: M203 in mm/s; a setting gives way to the command.
    GCodeAnalyser marlin(
        machine_setup(recognise("G28\n; machine_max_feedrate_x = 250\n; machine_max_feedrate_y = 250\n")));
    // An override reaches only the axis the command names: X takes 120 from the G-code, while Y
    // keeps 250 and its Settings source.
    marlin.feed_text("M203 X120\n");
    expect_limits(marlin.machine(), {
                                        {LimitField::MaxFeedrateX, 120, GCODE},
                                        {LimitField::MaxFeedrateY, 250, LimitSource::Settings},
                                    });
}

TEST(MachineLimits, FirmwareDefaultsTimeAFileThatStatesNone) {
    // 100 mm at 100 mm/s from rest to rest under Marlin 2's defaults
    // (3000 mm/s^2, junction deviation: start and end at 0): ramps of
    // 1/30 s over 5/3 mm each, 96.67 mm of cruise.
    GCodeAnalyser analyser;
    // F is in mm/min, so F6000 is 100 mm/s, below the default X limit of 300 and therefore not
    // capped. The total is 0.0667 s of ramps plus 0.9667 s of cruise, about 1.0333 s.
    analyser.feed_text("G1 X100 F6000\n");
    EXPECT_NEAR(analyser.finish().print_time_s, 2.0 / 30 + (100 - 10.0 / 3) / 100, 1e-9);
}

} // namespace
} // namespace zantic::analyse
