// What a delivery attempt is told by the destination working for it, on the thread that runs the attempt: the
// files it is about to give their final names (so that an attempt cut short, by a failure, a stop or a crash,
// can remove exactly what it wrote and nothing else), and the moment the document passed to someone who
// finishes it later (from then on its fate is theirs, and a stop or a crash no longer counts against it).
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "common/written_file.h"

namespace tarnix {

class DeliveryProgress {
public:
    virtual ~DeliveryProgress() = default;

    // A file of the attempt's, complete, is about to be renamed to `target`; `folder` is the stat of the folder it
    // is written into (held open by the destination, so the very folder, whatever its path leads to by now) and
    // `file` the file's lstat (its device, inode, size and modification time tell it from any other file that may
    // later have the name). Noted, so that a death of the process after it returns finds the note; throws when it
    // cannot be noted, and the file must not then be placed.
    virtual void placing(const std::filesystem::path& target, const struct stat& folder, const struct stat& file) = 0;

    // The document is about to pass to another to finish, in the folder `place` (a job folder the destination
    // made, given its handed-over name next). Noted before, so that whatever stands under that name later is taken
    // for the destination's answer only while it is that very folder; throws when it cannot be noted, and the
    // document must not then pass.
    virtual void handingOver(const FileIdentity& place) = 0;

    // The document is now another's to finish (a job folder handed to the owner's login agent).
    virtual void handedOver() = 0;

    // The attempt running on this thread; null when none listens (a delivery outside any printer's spool).
    static DeliveryProgress* current() noexcept;

    // Makes `progress` the current one of this thread for the scope's life.
    class Scope {
    public:
        explicit Scope(DeliveryProgress* progress) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DeliveryProgress* previous_;
    };
};

}  // namespace tarnix
