// Drawing of a document that was in flight when a render helper ended beside other work.
//
// Such a document is a suspect of that end: it might have caused it, and so might any of the others the helper
// held. Until it is delivered, its work on the document goes to a helper of the suspects' own, where suspects take
// turns, one document at a time, so that an end of that helper is known to be the one document's it held. Nothing
// else ever waits for a suspect: new work, and every other printer's, goes on in the helper everyone shares.
//
// The delivery marks the thread it runs on with a Scope for one attempt; the render helper takes the suspects' turn
// at the first piece of work begun under it and keeps it in the scope, which gives it back when it ends.
#pragma once

#include <memory>

namespace tarnix {

class SuspectDrawing {
public:
    // Marks this thread's drawing as a suspect's for the scope's life; does nothing when `suspect` is false.
    class Scope {
    public:
        explicit Scope(bool suspect) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // The suspects' turn while this scope holds it (empty before its first piece of work); released, and so
        // given back, with the scope.
        std::shared_ptr<void> turn;

    private:
        bool active_;
        Scope* outer_ = nullptr;
    };

    // The scope marking this thread; null when its drawing is nobody's suspect.
    static Scope* current() noexcept;
};

}  // namespace tarnix
