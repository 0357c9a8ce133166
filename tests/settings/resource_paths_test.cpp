// The resource paths of virtual printers: handed out at start-up and pinned into saved settings.
#include "settings/virtual_printer_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnix {
namespace {

VirtualPrinterSpec printer(const std::string& name, std::optional<std::string> path = std::nullopt) {
    return VirtualPrinterSpec{.name = name, .path = std::move(path)};
}

std::vector<std::string> pathsOf(const std::vector<VirtualPrinterSpec>& entries) {
    std::vector<std::string> paths;
    for (const auto& entry : entries) paths.push_back(entry.path.value_or("(none)"));
    return paths;
}

TEST(ResourcePathsTest, HandedOutOnceEachInOrder) {
    struct Case {
        std::vector<VirtualPrinterSpec> entries;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {{}, {}},
        {{printer("Main"), printer("Front Desk"), printer("front-desk")}, {"ipp/print", "ipp/front-desk", "ipp/front-desk-2"}},
        {{printer("A"), printer("B", "ipp/print")}, {"ipp/print", "ipp/print-2"}},
        {{printer("A", "/scans/"), printer("B", "/"), printer("")}, {"scans", "ipp/printer", "ipp/printer-2"}},
        {{printer("A"), printer("B\xC3\xBCro 2")}, {"ipp/print", "ipp/b_ro-2"}},
        {{printer("A", " ipp/x ")}, {" ipp/x "}},
        // Names made only of dots do not give "ipp/..".
        {{printer("A"), printer(".."), printer(".")}, {"ipp/print", "ipp/printer", "ipp/printer-2"}},
        // Canonically equivalent paths are one path.
        {{printer("A", "caf\xC3\xA9"), printer("B", "cafe\xCC\x81")}, {"caf\xC3\xA9", "cafe\xCC\x81-2"}},
        // Paths whose slugs are equal would share spool, archive and combine folders: the later one is numbered.
        {{printer("A", "scans/a"), printer("B", "scans_a")}, {"scans/a", "scans_a-2"}},
        {{printer("A", "ipp/a b"), printer("B", "ipp/a_b")}, {"ipp/a b", "ipp/a_b-2"}},
        {{printer("A"), printer("X", "ipp/front desk"), printer("Front_Desk")},
         {"ipp/print", "ipp/front desk", "ipp/front_desk-2"}},
        // Paths are compared as requests reach them, escapes decoded: a path written with escapes is the same
        // path as the one it decodes to, which the router would otherwise give to only one of the two.
        {{printer("A", "ipp%2Fdesk"), printer("Desk")}, {"ipp%2Fdesk", "ipp/desk-2"}},
        {{printer("A", "scan%20box"), printer("B", "scan box")}, {"scan%20box", "scan box-2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(VirtualPrinterSpec::resourcePaths(c.entries), c.paths);
}

TEST(ResourcePathsTest, PinningKeepsRunningPrintersWhereTheyAre) {
    const std::vector<std::pair<VirtualPrinterSpec, std::string>> running = {
        {printer("Main"), "ipp/print"}, {printer("Office"), "ipp/office"}, {printer("Desk"), "ipp/desk"}};
    struct Case {
        std::string what;
        std::vector<VirtualPrinterSpec> entries;
        std::vector<VirtualPrinterSpec> previous;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"the first printer keeps ipp/print", {printer("Main")}, {}, {"ipp/print"}},
        {"a rename gets a fresh path", {printer("Main"), printer("Studio")}, {}, {"ipp/print", "ipp/studio"}},
        {"a reorder moves nothing", {printer("Desk"), printer("Office"), printer("Main")}, {},
         {"ipp/desk", "ipp/office", "ipp/print"}},
        {"letter case does not matter for names", {printer("OFFICE")}, {}, {"ipp/office"}},
        {"a disabled printer keeps its earlier path", {printer("Old")}, {printer("old", "/ipp/old/")}, {"ipp/old"}},
        {"blank paths count as none", {printer("Studio", "  ")}, {}, {"ipp/studio"}},
        {"explicit paths are kept as written", {printer("X", " ipp/x "), printer("Studio")}, {}, {" ipp/x ", "ipp/studio"}},
        {"explicit paths are reserved from the start", {printer("Studio"), printer("Y", "ipp/studio")}, {},
         {"ipp/studio-2", "ipp/studio"}},
        {"a reserved running path goes to the explicit entry", {printer("Office"), printer("Z", "/ipp/office")}, {},
         {"ipp/office-2", "/ipp/office"}},
        {"a slug already reserved counts as taken", {printer("Office"), printer("Z", "ipp_office")}, {},
         {"ipp/office-2", "ipp_office"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathsOf(VirtualPrinterSpec::pinPaths(c.entries, running, c.previous)), c.paths) << c.what;
    }
}

TEST(ResourcePathsTest, ANewPrinterNeverTakesAnotherRunningPrintersPath) {
    // Desk runs at ipp/office; a new printer named Office gets ipp/office-2 in either order, and whether or not
    // Desk stays.
    const std::vector<std::pair<VirtualPrinterSpec, std::string>> running = {{printer("Main"), "ipp/print"},
                                                                              {printer("Desk"), "ipp/office"}};
    EXPECT_EQ(pathsOf(VirtualPrinterSpec::pinPaths({printer("Main"), printer("Office"), printer("Desk")}, running, {})),
              (std::vector<std::string>{"ipp/print", "ipp/office-2", "ipp/office"}));
    EXPECT_EQ(pathsOf(VirtualPrinterSpec::pinPaths({printer("Desk"), printer("Office")}, running, {})),
              (std::vector<std::string>{"ipp/office", "ipp/office-2"}));
    EXPECT_EQ(pathsOf(VirtualPrinterSpec::pinPaths({printer("Office")}, running, {})),
              (std::vector<std::string>{"ipp/office-2"}));
}

TEST(ResourcePathsTest, PinnedPathsStayPutWhenOthersAreRenamedRemovedOrReordered) {
    // The service runs settings without paths; then they are saved once, which pins the paths they run at.
    const std::vector<VirtualPrinterSpec> first = {printer("Scans"), printer("Photos"), printer("Office")};
    const auto runningPaths = VirtualPrinterSpec::resourcePaths(first);
    EXPECT_EQ(runningPaths, (std::vector<std::string>{"ipp/print", "ipp/photos", "ipp/office"}));
    std::vector<std::pair<VirtualPrinterSpec, std::string>> running;
    for (size_t i = 0; i < first.size(); ++i) running.emplace_back(first[i], runningPaths[i]);
    const auto pinned = VirtualPrinterSpec::pinPaths(first, running, {});
    EXPECT_EQ(pathsOf(pinned), runningPaths);

    // Then Scans is removed, Photos renamed, Office put first and a printer named Print added.
    VirtualPrinterSpec renamed = pinned[1];
    renamed.name = "Pictures";
    const auto again = VirtualPrinterSpec::pinPaths({pinned[2], renamed, printer("Print")}, running, pinned);
    EXPECT_EQ(pathsOf(again), (std::vector<std::string>{"ipp/office", "ipp/photos", "ipp/print-2"}));
    // Started with those settings, every printer runs where it did.
    EXPECT_EQ(VirtualPrinterSpec::resourcePaths(again),
              (std::vector<std::string>{"ipp/office", "ipp/photos", "ipp/print-2"}));
}

}  // namespace
}  // namespace tarnix
