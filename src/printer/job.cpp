// Jobs and the process-wide job numbering.
#include "printer/job.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "printer/virtual_printer.h"

namespace tarnix {

// Keeps a job's short list of saved files with its true count, and hands out the job numbers for
// the whole process.
Job::Job(int32_t id, std::string name, std::string userName, Clock::time_point createdAt,
         std::optional<std::string> declaredFormat, std::vector<IPPAttribute> templateAttributes)
    : id(id),
      name(std::move(name)),
      userName(std::move(userName)),
      createdAt(createdAt),
      declaredFormat(std::move(declaredFormat)),
      templateAttributes(std::move(templateAttributes)),
      lastActivity(createdAt) {}

std::optional<int32_t> Job::remoteJobID() const {
    if (remoteJobIDs.empty()) return std::nullopt;
    return remoteJobIDs.back();
}

void Job::addSavedFiles(const FileList& files) {
    // Starts from the larger of count and list length, so files listed without being counted are
    // not lost.
    savedFileCount = savedFilesInAll();
    for (const auto& file : files) {
        ++savedFileCount;
        if (savedFiles.size() < kNamedSavedFiles) {
            savedFiles.push_back(file);
        } else {
            // With ten names held, each further file overwrites the last: twelve files leave the
            // first nine and the twelfth, with a count of 12.
            savedFiles.back() = file;
        }
    }
}

int64_t Job::savedFilesInAll() const { return std::max<int64_t>(savedFileCount, static_cast<int64_t>(savedFiles.size())); }

JobNumbers::JobNumbers(int32_t first) : next_(first < 2 ? 1 : first) {}

int32_t JobNumbers::take() {
    std::lock_guard guard(lock_);
    int32_t number = next_;
    // The maximum is tested before adding, because signed overflow is undefined.
    next_ = number == std::numeric_limits<int32_t>::max() ? 1 : number + 1;
    return number;
}

const std::shared_ptr<JobNumbers>& JobNumbers::shared() {
    // Initialization of a local static is thread-safe, so printers starting together get one
    // instance.
    static const std::shared_ptr<JobNumbers> instance =
        std::make_shared<JobNumbers>(VirtualPrinter::jobIDSeed(std::chrono::system_clock::now()));
    return instance;
}

}  // namespace tarnix
