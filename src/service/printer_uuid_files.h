// The UUID each printer announces, made once and kept in a small text file per printer in the state folder,
// so that clients see the same printer at every start.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "printer/uuid.h"

namespace tarnix {

class PrinterUUIDFiles final {
public:
    // Names are cleaned to this many characters for the file name.
    static constexpr int64_t kNameLimit = 120;
    // Hexadecimal digits of the name's SHA-256 that set apart the file of a second name cleaning alike.
    static constexpr size_t kHashDigits = 12;

    explicit PrinterUUIDFiles(std::filesystem::path folder);

    // The UUID kept in "printer-uuid-<clean name>.txt": read back when the file holds one (either case,
    // white space around it ignored; the file is left as it is), else a new random one written there
    // atomically. The clean name has "/" as "_" and follows the cleaning rule of file names. Names that
    // clean alike ("a/b" and "a_b") would share one file and so announce one UUID, which makes clients merge
    // two printers: the first name asked for in this run keeps the plain file, a later one gets
    // "printer-uuid-<clean name>-<12 hex digits of its SHA-256>.txt". Never throws: when the file cannot be
    // written the UUID is new at every start.
    UUID persistentUUID(const std::string& name);

    // The file that persistentUUID uses (or would use) for the name in this run.
    std::filesystem::path file(const std::string& name);

private:
    std::filesystem::path fileLocked(const std::string& name);

    const std::filesystem::path folder_;
    std::mutex lock_;  // guards claimed_
    // File name -> the exact printer name that uses it in this run.
    std::map<std::string, std::string> claimed_;
};

}  // namespace tarnix
