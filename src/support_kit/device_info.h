// What kind of computer this is, for the reports: the operating system's name and version, the model and the
// processor architecture. Nothing is cached; every call reads afresh. Never a serial number or a machine id.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support_kit/system_version.h"

namespace tarnix::DeviceInfo {

// NAME of os-release ("Debian GNU/Linux"); "Linux" when there is none.
std::string osName();

// VERSION_ID of os-release as three numbers ("12" gives 12.0.0, "22.04" 22.4.0); this is the version an update
// release's minimumSystemVersion is compared with. 0.0.0 when os-release names none.
SystemVersion systemVersion();
std::string osVersion();

// SIMULATOR_MODEL_IDENTIFIER when the environment holds it (even empty), else the firmware's product name
// (/sys/class/dmi/id/product_name) or the device tree's model, else "unknown".
std::string modelIdentifier();

// The processor architecture the build is made for: "x86_64", "arm64", ...
std::string_view architecture();

// The pieces, for tests. The value of `key` in os-release text (KEY=value lines, the value bare or quoted with
// shell escapes), absent when the key is not there.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);

// A system value's text from its raw bytes: those before the first zero byte, UTF-8 with bad sequences replaced,
// one trailing line feed dropped (firmware files end with one). Empty text counts as a value.
std::string systemValueText(std::string_view bytes);

// The model from the given files, first that can be read and is not empty; "unknown" when none.
std::string modelFrom(const char* environmentValue, std::initializer_list<const char*> files);

}  // namespace tarnix::DeviceInfo
