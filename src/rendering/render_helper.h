// The render helper: one single-threaded process, the service's own executable started again in a hidden mode,
// that does every piece of work on a document's content (opening and parsing it, counting its pages, drawing,
// text recognition, previews) in children it forks, so that the service never parses a document itself and never
// forks while it has threads.
//
// The service hands the helper each piece of work over a socket: its kind and parameters, the document as a
// descriptor (a sealed memfd), a socket for the end of the work and a socket for its results. The helper shares
// the processors out in slots, a page at a time (see Slots): a document process is forked with the slot it opens
// the document with, then asks for a slot for each page and gives it back with the page, so that every document in
// flight advances and a preview or a short document never waits behind a long one. A document process opens the
// document once and has its pages drawn by page processes with the page limits, each drawing one page after
// another; it sends records (a page done, what a page cost, a failure) on the results socket, and writes what is
// large (a page's PNG, a text layer's PDF) into a file the service sends back on that socket when asked for one,
// so that no result passes whole through the service's memory. When the document process has ended, the helper
// sends how it ended on the end socket. A service that closes its end of that socket cancels the work: the helper
// kills the document process and its page processes. The document and page processes are the kernel's first
// choice when memory runs out, not the helper, whose end would cut every document in flight.
//
// A second instance, the suspects' helper, is started while documents cut by a helper's end are drawn again (see
// SuspectDrawing): it works for one of them at a time, so that its end is known to be that document's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "delivery/page_renderer.h"
#include "platform/worker_process.h"

namespace tarnix {

namespace RenderHelper {

// The argument that starts the helper mode of any program that links this library (argv[1]).
inline constexpr std::string_view kModeArgument = "--tarnix-render-helper";

// A document's budget: the processor time of everything it costs (its opening, its document process and all its
// page processes together), and time on the clock from its opening. A million one-line pages cannot hold a
// printer for hours.
inline constexpr int kDocumentCPUSeconds = 30 * 60;
inline constexpr int kDocumentWallSeconds = 60 * 60;

// The kinds of work. Besides drawing (pages, textLayer, preview), every reading of a document's structure the
// service needs (see HelperDocumentReader): counting a PDF's pages, finding its single photo, raster pages as
// images, raster or JPEG as PDF, PDFs merged.
enum class Kind : uint8_t {
    pages = 'P',
    textLayer = 'T',
    preview = 'V',
    pageCount = 'C',
    photo = 'S',
    rasterPages = 'R',
    toPDF = 'K',
    merge = 'M',
};
// Whether work of the kind is short: one page or less to look at, done before documents waiting to be opened
// (previews, page counts, single photos).
bool isShortKind(Kind kind);

// Values written in the order they are read: unsigned integers (8 bytes, little-endian), doubles, texts and byte
// strings with their length first.
class Packer {
public:
    Packer& number(uint64_t value);
    Packer& real(double value);
    Packer& text(std::string_view value);
    Bytes& bytes() { return data_; }

private:
    Bytes data_;
};

// Reads what a Packer wrote; throws Error("the render helper's message is damaged") past the end.
class Unpacker {
public:
    explicit Unpacker(std::span<const uint8_t> data) : data_(data) {}
    uint64_t number();
    double real();
    std::string text();
    std::span<const uint8_t> rest() const { return data_.subspan(at_); }

private:
    std::span<const uint8_t> take(size_t size);
    std::span<const uint8_t> data_;
    size_t at_ = 0;
};

// What a document process sends. Every record is a type byte, a length (8 bytes) and a payload.
enum class RecordType : uint8_t {
    opened = 'B',   // the document opened: its page count
    fileWanted = 'F',  // a file is wanted for the result numbered so (a page's number; 0 for a text layer)
    inputWanted = 'I',  // an input is wanted: the document numbered so (from 0) of those the work reads
    page = 'P',     // a page's number, then the size of the PNG written into the file given for it
    cost = 'C',     // the processor seconds (a real) a page process used
    result = 'R',   // the work's result: a text layer's count of pages with text, then the size of the PDF
                    // written into the file given for it; a preview's PNG; what the other kinds found (see
                    // helper_document_reader.cpp)
    none = 'N',     // the work has no result (a text layer nothing was found for)
    failure = 'X',  // the work failed: an error (see ErrorClass), then its kind, then its text
};

// A failure's error: RenderError, TextRecognitionError, WorkerError, PDFError (`pdf`: its kind, the place of the
// document at fault plus one or 0, its detail), RasterError (`raster`: its kind, page and text), ResultWriteError
// (`write`: the error number and the result's number), anything else by its text.
enum class ErrorClass : uint8_t {
    render = 'R',
    recognition = 'T',
    worker = 'W',
    pdf = 'P',
    raster = 'A',
    write = 'F',
    other = 'O',
};

// The largest record the service reads. Results too large to pass through its memory (page images, text layers)
// go into files it gives (see writeResultFile); a preview, small by nature, comes in its record, and one larger
// than kMaxPreviewBytes fails.
inline constexpr uint64_t kMaxRecordBytes = 16ull << 20;
inline constexpr uint64_t kMaxPreviewBytes = 8ull << 20;

// The document process's side of the socket: records written whole, blocking. A service that went away ends
// the process.
class RecordWriter {
public:
    explicit RecordWriter(int fd) : fd_(fd) {}
    int descriptor() const { return fd_; }
    void write(RecordType type, std::span<const uint8_t> payload);
    void write(RecordType type, Packer& payload) { write(type, payload.bytes()); }
    // A payload of two parts, written one after the other without joining them first.
    void write(RecordType type, std::span<const uint8_t> first, std::span<const uint8_t> second);
    // The error as a failure record, of its class (see ErrorClass).
    void failure(const std::exception& error);

private:
    int fd_;
};

// The work a document process does for a kind: `document` is the mapped document, `parameters` what the service
// packed, `parallel` how many page processes it may run at once, `limits` each page's.
struct DocumentTask {
    std::span<const uint8_t> document;
    Unpacker parameters;
    int parallel = 1;
    WorkerProcess::Limits limits;
    RecordWriter& out;
};
// A result that goes to a file rather than through the service's memory: a fileWanted record for `number`, the
// file the service sends back written with `content` from its start, then a record of `type` carrying `fields`
// and the size written. Throws ResultWriteError when the file cannot be written (a full disk); ends the process
// when the service went away.
void writeResultFile(DocumentTask& task, RecordType type, uint64_t number, Packer fields,
                     std::span<const uint8_t> content);
// The file for the result `number`, for a result written as it is made (see writeResultFile): every write to it
// fails past WorkerProcess::kMaxResultBytes. Ends the process when the service went away.
FileDescriptor resultFile(DocumentTask& task, uint64_t number);
// Says the result written into `file` (which is closed here) is whole: a record of `type` carrying `fields` and
// the size the file holds. Throws ResultWriteError (for `number`) when the file cannot be closed whole.
void resultFileDone(DocumentTask& task, RecordType type, uint64_t number, Packer fields, FileDescriptor file);
// The input `index` of those the work reads, as the service opens it (read only). Ends the process when the
// service went away.
FileDescriptor inputFile(DocumentTask& task, uint64_t index);

// Says the document opened with `pageCount` pages; from then on the document process has the document's budget of
// processor time rather than the opening's.
void announceOpened(DocumentTask& task, int64_t pageCount);
// Implemented by the kinds' own files: the page renderer, the text layer, the previews, the document reader.
void drawPagesTask(DocumentTask& task);
void textLayerTask(DocumentTask& task);
void previewTask(DocumentTask& task);
void pageCountTask(DocumentTask& task);
void photoTask(DocumentTask& task);
void rasterPagesTask(DocumentTask& task);
void toPDFTask(DocumentTask& task);
void mergeTask(DocumentTask& task);

struct Record {
    RecordType type;
    Bytes payload;
};

// How a result file must begin and end to be whole; `any`: a file whose size alone is checked (a JPEG as a PDF
// carried it, whose caller checks its beginning).
enum class ResultShape { png, pdf, any };
// Whether the file `fd` is a plain file holding exactly `size` bytes (at most WorkerProcess::kMaxResultBytes)
// that begins and ends as a whole result of its shape does: a PNG with its signature and its end chunk, a PDF
// with its header and its end-of-file marker near its end. A result cut off by a full disk or a process that died
// while it wrote fails this.
bool resultIsWhole(int fd, uint64_t size, ResultShape shape);

struct HelperLife;

// One piece of work in the helper, from the service's side. Not for two threads at once.
class Session {
public:
    // Hands the work to the helper (starting one when none runs). `document` is copied once into a memfd.
    // `parallel`: the most pages drawn at once (0: as many as there are processors). Work begun on a thread that
    // SuspectDrawing marks goes to the suspects' helper, once the suspects' turn is the thread's (ServiceStopping
    // when a stop begins meanwhile). Throws RenderError::failed when the helper cannot be started.
    Session(Kind kind, std::span<const uint8_t> document, Bytes parameters, const WorkerProcess::Limits& limits,
            int parallel);
    // The same with the document in a file of its own, handed over as it is (the helper maps it privately, so
    // that whatever changes it afterwards can only cut this work short).
    Session(Kind kind, FileDescriptor document, Bytes parameters, const WorkerProcess::Limits& limits, int parallel);
    // Cancels work still running.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The next record; absent once the document process ended. A failure record is thrown as its error (the
    // document process keeps the document's processor time and says "the document needs more than 30 minutes of
    // processor time" when it is spent). Past its time on the clock the work is cancelled and
    // RenderError::failed("the document took more than 60 minutes") thrown. At the end without a result, what
    // ended the document process is thrown as a RenderError ("the PDF ...", "the page renderer was stopped by
    // signal 9"). Throws ServiceStopping when the helper was ended for the service's stop or restart, and
    // HelperStopped("the page renderer stopped while it worked on the document") when it ended otherwise, alone
    // when this work was all the helper held at its end.
    std::optional<Record> next();

    // Processor seconds the work has used so far, as its records said.
    double cpuSeconds() const { return cpuSeconds_; }

    using Shape = ResultShape;
    // Answers a fileWanted record: `file` (a new, empty file, open for reading and writing) is sent to the
    // document process and kept here until the result comes back. Throws RenderError::failed when the document
    // process asks twice for one number or for more files than it can be writing, or the file cannot be sent.
    void giveFile(const Record& wanted, FileDescriptor file);
    // The result `number` came back, `size` bytes long: its file, checked to hold exactly that many bytes and to
    // end as a whole `shape` does. Throws RenderError::failed("<subject> came back incomplete") for a file that
    // was never given, or is short, long or cut off, so that a cut result is never saved as if whole.
    FileDescriptor takeFile(uint64_t number, uint64_t size, Shape shape, const std::string& subject);
    // Answers an inputWanted record with `file` (open for reading), which is not kept here. Throws as giveFile does.
    void giveInput(FileDescriptor file);

private:
    std::optional<Record> readRecord();
    [[noreturn]] void throwEnd();
    // Takes the suspects' turn first when this thread draws for a suspect (see SuspectDrawing).
    void enterSuspectsTurn();
    // Sends the work to its helper, starting one when none runs.
    void handOver(Kind kind, FileDescriptor document, Bytes parameters, int parallel);
    // Whether this work, cut by the end of its helper, was all the helper held then.
    bool endedAlone();
    // The helper no longer holds this work.
    void leave();

    FileDescriptor results_;
    FileDescriptor end_;
    // The life of the helper this work went to, until the work ended; and whether it was the suspects' helper.
    std::shared_ptr<HelperLife> life_;
    bool suspects_ = false;
    WorkerProcess::Limits limits_;
    std::optional<std::chrono::steady_clock::time_point> openedAt_;
    double cpuSeconds_ = 0;
    bool finished_ = false;
    std::map<uint64_t, FileDescriptor> files_;  // given for results that have not come back yet
};

// The slots of the processors, as a document process sees them. The helper hands them out one page at a time,
// round the documents waiting, so that every document in flight advances and none holds a slot it does not draw
// with: a document process holds one from its start (for its opening), gives each back as soon as the page it
// drew with it is done, and asks again for the next. Outside a document process of the helper (tests, direct
// callers) every slot asked for is granted at once.
namespace Slots {
// The slot the document process holds from its start, taken by the first caller (1 in a document process, else 0).
int takeHeld();
// Asks for `count` more slots; each comes as a grant (see descriptor and collect).
void ask(int count);
// Gives `count` slots back.
void release(int count);
// Says that the document has at most one page to draw: its pages then go before those of long documents.
void markShort();
// Says that the document has more pages than one: its processes yield the processor to short work (a nice value
// a few steps above), so that a preview or a one-page document is drawn at full speed beside long ones.
void markLong();
// Readable when grants came; -1 outside a document process (then collect() has them at once).
int descriptor();
// The grants that came since the last call.
int collect();
}  // namespace Slots

// A record's payload read as its type says; throws Error when it is damaged.
std::optional<int64_t> pageCountOf(const Record& record);
// The number of a fileWanted or inputWanted record; throws Error when it is damaged.
uint64_t numberOf(const Record& record);

// The pages of a pages or rasterPages session, each file from `files.open` when the document process wants one,
// handed to `files.done` once whole (RenderError::failed("page N came back incomplete") otherwise); returns at the
// end of the pages. Throws what Session::next throws.
void collectPageFiles(Session& session, const PageRenderer::PageFiles& files);
// The processor seconds of a cost record (0 for another record, or a figure that is not a positive number); a
// failure record is thrown as its error (RenderError, TextRecognitionError or WorkerError). Throws Error when the
// payload is damaged.
double readRecord(const Record& record);

// Kills the helper (and with it every document and page process) for the service's stop or restart: work in
// flight then ends with ServiceStopping. Marks the stop as begun (ServiceStop::begin). The next Session starts a
// new helper. Safe from any thread; not from a signal handler.
void stop();

// The helper's process id, and the suspects' helper's; absent when none runs. For tests.
std::optional<pid_t> processId();
std::optional<pid_t> suspectsProcessId();

// The account the helper runs as when it is started as root; "nobody" until set. The service's own account
// under --system.
void setAccount(const std::string& name);

// The helper's own loop; what the hidden mode runs. Returns its exit status.
int serve(int channel, const std::string& account);

}  // namespace RenderHelper

}  // namespace tarnix
