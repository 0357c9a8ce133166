// Sending a pool's jobs to its members and merging what the members can do.
#include "cups/pool_destination.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "cups/cups_destination.h"
#include "printer/printer_attributes.h"

namespace tarnix {

namespace PoolCapabilities {

namespace {

// Combines several printers into one destination. PoolCapabilities narrows the first member's
// attributes against the other members' lists in two passes: supported values first, then the
// defaults and media lists that depend on them. PoolDestination ranks its members by readiness for
// a new job, tries them in that order and records which member took it under an id of the pool's
// own. Later status, name and cancel calls look that record up and pass the member's own id on.
// The lock covers just the turn counter and the job table, so members are called with it released.
bool endsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

// True for what the first pass of intersect copies from the first list. That leaves capabilities
// ending in "-supported" to be narrowed. Defaults and the media lists pass here too, but the
// second pass of intersect adjusts them.
bool keptAsIs(const IPPAttribute& attribute) {
    const std::string& name = attribute.name;
    return liveState().contains(name) || endsWith(name, "-default") || name == "media-col-database" ||
           name == "media-col-ready" || name == "media-ready" || !PrinterAttributes::isCapability(name) || !endsWith(name, "-supported");
}

// The media size of one media-col value, when it names one.
std::optional<Size> sizeOf(const IPPValue& value) {
    // Walks from the media-col collection to its media-size and on to the two dimensions. Any
    // missing step gives no size, which callers treat differently: sharedSizes skips the value,
    // while intersect keeps it.
    const auto* members = value.collectionValue();
    if (members == nullptr) return std::nullopt;
    const IPPAttribute* mediaSize = firstAttribute(*members, "media-size");
    if (mediaSize == nullptr || mediaSize->values.empty()) return std::nullopt;
    const auto* dimensions = mediaSize->values.front().collectionValue();
    if (dimensions == nullptr) return std::nullopt;
    const IPPAttribute* x = firstAttribute(*dimensions, "x-dimension");
    const IPPAttribute* y = firstAttribute(*dimensions, "y-dimension");
    if (x == nullptr || y == nullptr || x->values.empty() || y->values.empty()) return std::nullopt;
    const auto width = x->values.front().intValue();
    const auto height = y->values.front().intValue();
    if (!width || !height) return std::nullopt;
    return Size{*width, *height};
}

// Limits the replacement of defaults in intersect to text values; a default of another kind stays
// as the first member gave it.
bool textLike(const IPPValue& value) {
    return value.as<IPPValue::String>() != nullptr || value.as<IPPValue::StringWithLanguage>() != nullptr;
}

// The attribute narrowed against the others' attributes of its name; absent when nothing is left.
std::optional<std::vector<IPPValue>> narrowed(const IPPAttribute& first, const std::vector<const IPPAttribute*>& others) {
    if (first.values.empty()) return std::nullopt;
    // Only a lone boolean or range has a merging rule of its own. Any other single value falls
    // through to the comparison used for lists.
    if (first.values.size() == 1) {
        const IPPValue& only = first.values.front();
        if (auto flag = only.boolValue()) {
            // A feature counts only if all members have it: true, true and false give false. An
            // empty or non-boolean value from another member counts as false too.
            bool all = *flag;
            for (const auto* other : others) {
                const auto value = other->values.empty() ? std::nullopt : other->values.front().boolValue();
                all = all && value.value_or(false);
            }
            return std::vector<IPPValue>{IPPValue::boolean(all)};
        }
        if (const auto* range = only.as<IPPValue::Range>()) {
            // The overlap runs from the highest lower bound to the lowest upper bound: 1 to 99 and
            // 1 to 50 give 1 to 50. A member whose value is empty or no range leaves the bounds as
            // they are.
            int32_t lower = range->lower;
            int32_t upper = range->upper;
            for (const auto* other : others) {
                if (other->values.empty()) continue;
                if (const auto* theirs = other->values.front().as<IPPValue::Range>()) {
                    lower = std::max(lower, theirs->lower);
                    upper = std::min(upper, theirs->upper);
                }
            }
            // Ranges without overlap would come out reversed: 1 to 5 and 10 to 20 give lower 10
            // and upper 5. They become 1 to 1, so the attribute stays in the result.
            if (upper < lower) lower = upper = 1;
            return std::vector<IPPValue>{IPPValue::range(lower, upper)};
        }
    }
    // Keeps the first member's order: a, b, c against c, a and a, c, d leaves a, c.
    std::vector<IPPValue> kept;
    for (const auto& value : first.values) {
        const bool everywhere = std::all_of(others.begin(), others.end(), [&value](const IPPAttribute* other) {
            return std::find(other->values.begin(), other->values.end(), value) != other->values.end();
        });
        if (everywhere) kept.push_back(value);
    }
    // Absent rather than an empty list, so the caller decides what happens to the attribute, and a
    // narrowed list has at least one value.
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace

const std::set<std::string>& liveState() {
    static const std::set<std::string> names{"printer-state", "printer-state-reasons", "printer-is-accepting-jobs",
                                             "printer-state-message"};
    return names;
}

std::optional<std::set<Size>> sharedSizes(const std::vector<std::vector<IPPAttribute>>& lists) {
    if (lists.empty()) return std::nullopt;
    std::optional<std::set<Size>> shared;
    for (const auto& list : lists) {
        const IPPAttribute* database = firstAttribute(list, "media-col-database");
        // One list without the database makes the whole answer absent, and intersect then filters
        // no media by size. A database without readable sizes gives an empty set instead.
        if (database == nullptr) return std::nullopt;
        std::set<Size> sizes;
        for (const auto& value : database->values) {
            if (auto size = sizeOf(value)) sizes.insert(*size);
        }
        // The first list sets the starting point. Testing for absence rather than emptiness keeps
        // an empty intersection from being started afresh by the next list.
        if (!shared) {
            shared = std::move(sizes);
        } else {
            // Both inputs are sets and so already sorted by width, then height, as the
            // intersection requires. It needs a separate output because the shared set is still
            // being read.
            std::set<Size> both;
            std::set_intersection(shared->begin(), shared->end(), sizes.begin(), sizes.end(),
                                  std::inserter(both, both.begin()));
            shared = std::move(both);
        }
    }
    return shared;
}

std::vector<IPPAttribute> intersect(const std::vector<std::vector<IPPAttribute>>& lists) {
    if (lists.empty()) return {};
    // A single list has nothing to be narrowed against and is returned whole, defaults included.
    if (lists.size() == 1) return lists.front();
    // By name; a name given twice counts by its later occurrence.
    std::vector<std::map<std::string, const IPPAttribute*>> indexes;
    // The indexes point into the caller's lists, which must stay unchanged until this function
    // returns.
    for (size_t i = 1; i < lists.size(); ++i) {
        std::map<std::string, const IPPAttribute*> index;
        for (const auto& attribute : lists[i]) index[attribute.name] = &attribute;
        indexes.push_back(std::move(index));
    }

    // Holds just the attributes that were really narrowed. The second pass looks them up here, as
    // a default may stand before its supported values in the list.
    std::map<std::string, std::vector<IPPValue>> narrowedValues;
    std::vector<IPPAttribute> first;
    for (const auto& attribute : lists.front()) {
        if (keptAsIs(attribute)) {
            first.push_back(attribute);
            continue;
        }
        const bool media = attribute.name == "media-supported";
        std::vector<const IPPAttribute*> others;
        for (const auto& index : indexes) {
            auto found = index.find(attribute.name);
            // Stopping early leaves fewer entries than there are indexes, so the size check below
            // fails and the attribute counts as unsupported by the pool.
            if (found == index.end()) break;
            others.push_back(found->second);
        }
        std::optional<std::vector<IPPValue>> values;
        if (others.size() == indexes.size()) values = narrowed(attribute, others);
        if (!values) {
            // Media support is kept as the first member gave it when nothing is shared, where
            // other attributes are dropped. It is then missing from the narrowed values, so
            // media-ready and media-default stay unfiltered as well.
            if (media) first.push_back(attribute);
            continue;
        }
        narrowedValues[attribute.name] = *values;
        first.emplace_back(attribute.name, std::move(*values));
    }

    const auto sizes = sharedSizes(lists);
    std::vector<IPPAttribute> result;
    for (auto& attribute : first) {
        const std::string& name = attribute.name;
        if (name == "media-col-database" || name == "media-col-ready") {
            // With 21000 x 29700 and 21590 x 27940 in the first list but only the former in the
            // second, entries of the latter size go. Entries naming no size stay, and if none
            // would be left the list stays as it was.
            if (sizes) {
                std::vector<IPPValue> kept;
                for (const auto& value : attribute.values) {
                    const auto size = sizeOf(value);
                    if (!size || sizes->contains(*size)) kept.push_back(value);
                }
                if (!kept.empty()) attribute.values = std::move(kept);
            }
        } else if (name == "media-ready") {
            if (auto supported = narrowedValues.find("media-supported"); supported != narrowedValues.end()) {
                std::vector<IPPValue> kept;
                for (const auto& value : attribute.values) {
                    if (std::find(supported->second.begin(), supported->second.end(), value) !=
                        supported->second.end()) {
                        kept.push_back(value);
                    }
                }
                // Unlike the two collection lists above, media-ready is left out altogether when
                // none of its media is shared.
                if (kept.empty()) continue;
                attribute.values = std::move(kept);
            }
        } else if (name.ends_with("-default")) {
            // Cuts the 8 characters of "-default": "sides-default" becomes "sides" and then
            // "sides-supported".
            const std::string supportedName = name.substr(0, name.size() - 8) + "-supported";
            auto supported = narrowedValues.find(supportedName);
            // A default the pool no longer supports gives way to the first shared value:
            // two-sided-long-edge becomes one-sided when only that is left. Only the first value
            // is checked, but the whole list is replaced.
            if (supported != narrowedValues.end() && !attribute.values.empty() && textLike(attribute.values.front()) &&
                std::find(supported->second.begin(), supported->second.end(), attribute.values.front()) ==
                    supported->second.end()) {
                attribute.values = {supported->second.front()};
            }
        }
        result.push_back(std::move(attribute));
    }
    return result;
}

}  // namespace PoolCapabilities

PoolDestination::PoolDestination(std::vector<Named> members) : members_(std::move(members)) {
    // Other methods rely on there being a member: order() divides by the count,
    // liveDocumentFormats() reads the first answer and forward() needs an error to rethrow.
    if (members_.empty()) throw std::invalid_argument("a pool needs at least one member");
}

std::vector<size_t> PoolDestination::order() {
    uint64_t turn = 0;
    {
        std::lock_guard guard(lock_);
        // Taken and advanced in one step under the lock, so that jobs arriving together start from
        // different turns.
        turn = turn_++;
    }
    const size_t count = members_.size();
    std::vector<size_t> idle;
    std::vector<size_t> busy;
    std::vector<bool> ready(count, false);
    for (size_t i = 0; i < count; ++i) {
        // With three members, turn 4 starts at member 1 and goes on to 2 and 0. If 1 is busy, 2
        // idle and 0 not ready, the result is 2, 1, 0.
        const size_t member = static_cast<size_t>((turn + i) % count);
        // Asked with no lock held: a member's readiness may wait on the network.
        const QueueReadiness readiness = members_[member].destination->readiness();
        if (!readiness.ready) continue;
        ready[member] = true;
        (readiness.busy ? busy : idle).push_back(member);
    }
    std::vector<size_t> result = std::move(idle);
    result.insert(result.end(), busy.begin(), busy.end());
    // Members that are not ready are still listed, last, so a job is tried on them before it
    // fails.
    for (size_t member = 0; member < count; ++member) {
        if (!ready[member]) result.push_back(member);
    }
    return result;
}

std::string PoolDestination::message(const RemoteJobStatus& status, size_t member) const {
    const std::string& name = members_.at(member).name;
    // A completed job gets this sentence alone; the member's own message is added only in the
    // other states.
    if (status.state == IPPJobState::completed) return "Printed on " + name + ".";
    std::string text = "Sent to " + name;
    if (status.state == IPPJobState::canceled) text += "; canceled there";
    if (status.state == IPPJobState::aborted) text += "; stopped there before it was done";
    text += ".";
    if (status.message) text += " " + *status.message;
    return text;
}

RemoteJobStatus PoolDestination::forward(const ReceivedDocument& document,
                                         const std::vector<IPPAttribute>& jobAttributes) {
    std::exception_ptr firstError;
    for (const size_t member : order()) {
        // A placeholder that the member's answer overwrites; it is not returned if forwarding
        // throws.
        RemoteJobStatus status(0, IPPJobState::pending, {}, std::nullopt, std::nullopt);
        try {
            status = members_[member].destination->forward(document, jobAttributes);
        } catch (...) {
            // A failing member does not end the attempt. The first error is kept, from the member
            // ranked best, and later ones are dropped.
            if (!firstError) firstError = std::current_exception();
            continue;
        }
        status.message = message(status, member);
        std::lock_guard guard(lock_);
        // Recorded only once a member has taken the job, so failed attempts use up no pool id. The
        // right side still reads the member's id before the pool's id replaces it.
        status.id = jobs_.add({.member = member, .remoteID = status.id});
        return status;
    }
    // Reached only when every member threw. The order is not empty, so an error has been stored by
    // now.
    std::rethrow_exception(firstError);
}

std::optional<RemoteJobStatus> PoolDestination::status(int32_t remoteJob) {
    std::optional<ForwardedJobs::Placement> placement;
    {
        std::lock_guard guard(lock_);
        // The placement is copied out under the lock and the member asked after its release, so a
        // slow member does not hold up other jobs.
        placement = jobs_.find(remoteJob);
    }
    if (!placement) return std::nullopt;
    auto status = members_[placement->member].destination->status(placement->remoteID);
    if (!status) return std::nullopt;
    status->message = message(*status, placement->member);
    // The member answered with its own id; callers know the job by the pool's.
    status->id = remoteJob;
    return status;
}

ForwardedJobName PoolDestination::forwardedJobName(int32_t remoteJob) {
    std::optional<ForwardedJobs::Placement> placement;
    {
        std::lock_guard guard(lock_);
        placement = jobs_.find(remoteJob);
    }
    if (!placement) return ForwardedJobName{.id = remoteJob, .cupsJob = false, .printer = std::nullopt};
    const Named& member = members_[placement->member];
    ForwardedJobName name = member.destination->forwardedJobName(placement->remoteID);
    // Replaces whatever printer name the member gave with the name it has in the pool.
    name.printer = member.name;
    return name;
}

void PoolDestination::cancel(int32_t remoteJob, const std::optional<std::string>& user) {
    std::optional<ForwardedJobs::Placement> placement;
    {
        std::lock_guard guard(lock_);
        placement = jobs_.find(remoteJob);
    }
    if (!placement) throw ForwardedJobError(remoteJob);
    members_[placement->member].destination->cancel(placement->remoteID, user);
}

std::optional<std::vector<std::string>> PoolDestination::liveDocumentFormats() {
    std::vector<std::optional<std::vector<std::string>>> answers;
    for (const auto& member : members_) answers.push_back(member.destination->liveDocumentFormats());
    // When no member can tell, the pool gives no answer rather than one made up of fallback lists.
    if (std::none_of(answers.begin(), answers.end(), [](const auto& answer) { return answer.has_value(); })) {
        return std::nullopt;
    }
    for (auto& answer : answers) {
        // A member without an answer is taken to accept the formats CUPS destinations take, so it
        // still narrows the result. From here on every answer holds a list.
        if (!answer) answer = CUPSDestination::formats();
    }
    std::vector<std::string> common;
    for (const auto& format : *answers.front()) {
        const bool everywhere = std::all_of(answers.begin() + 1, answers.end(), [&format](const auto& answer) {
            return std::find(answer->begin(), answer->end(), format) != answer->end();
        });
        if (everywhere) common.push_back(format);
    }
    // The list is not left empty: members with no format in common are offered as taking this one.
    if (common.empty()) return std::vector<std::string>{"image/urf"};
    return common;
}

std::optional<std::vector<IPPAttribute>> PoolDestination::capabilities() {
    std::vector<std::vector<IPPAttribute>> lists;
    for (const auto& member : members_) {
        // A member that gives no capabilities is left out and narrows nothing; if only one
        // answers, its list is used whole.
        if (auto attributes = member.destination->capabilities()) lists.push_back(std::move(*attributes));
    }
    if (lists.empty()) return std::nullopt;
    std::vector<IPPAttribute> merged = PoolCapabilities::intersect(lists);
    bool anyReady = false;
    bool anyIdle = false;
    for (const auto& list : lists) {
        // Readiness is read from the lists just fetched, so the state matches the capabilities and
        // members are not asked again.
        const QueueReadiness readiness = QueueReadiness::from(list);
        anyReady = anyReady || readiness.ready;
        anyIdle = anyIdle || (readiness.ready && !readiness.busy);
    }
    // With no member ready, the live state of the first member that answered stands for the pool.
    if (!anyReady) return merged;
    std::erase_if(merged, [](const IPPAttribute& attribute) { return PoolCapabilities::liveState().contains(attribute.name); });
    // In IPP, 3 is idle and 4 is processing. One idle member makes the pool idle; one busy and one
    // stopped member make it processing. The state message was removed above and is not put back,
    // as it told of one member only.
    merged.emplace_back("printer-state", IPPValue::enumeration(anyIdle ? 3 : 4));
    merged.emplace_back("printer-state-reasons", IPPValue::keyword("none"));
    merged.emplace_back("printer-is-accepting-jobs", IPPValue::boolean(true));
    return merged;
}

}  // namespace tarnix
