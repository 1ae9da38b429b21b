/*
 * Turns the events of a download run into output, either as text for a reader or as one JSON
 * object per line. Both reporters take a mutex around shared state and writing, so events from
 * several threads do not mix within a line. The text form sends everything but the summary through
 * a ProgressPrinter when there is a single panel, and otherwise tags lines with the panel. The
 * JSON form builds each event with JsonObject and writes it in Emit. ImageStarted and ImageDone
 * bracket the progress state kept for a panel.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include <map>

#include "wiretext.h"

namespace qmtools {

namespace {

std::string IdText(const UsbId& id)
{
    // Two groups of four hex digits, the colon and the terminating zero fill the ten bytes
    // exactly.
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", id.vendor, id.product);
    return text;
}

double Rate(const ImageResult& r) { return r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds : 0.0; }

// Each public method that writes takes mutex_ first and then calls the private Line, which relies
// on the lock being held. The mutex is not recursive, so Line must not lock it again, and one
// public method must not call another that locks. The same lock protects printer_, which has none
// of its own.
class TextReporter : public CReporter {
public:
    TextReporter(std::FILE* out, bool terminal, bool single)
        : out_(out), single_(single), printer_(out, terminal && single)
    {
    }

    void Panel(const PanelEntry& panel) override
    {
        std::lock_guard lock(mutex_);
        Line(panel.port, DescribePanel(panel) + (panel.opens ? ": opens" : ": does not open: " + panel.problem));
    }
    void ImageStarted(const std::string& panel, const std::string& image, const std::string& file,
                      std::uint64_t size) override
    {
        std::lock_guard lock(mutex_);
        Line(panel, "== " + image + ": " + file);
        if (single_)
            printer_.Begin(size);
        // No real tenth equals -1, so the first report of each image prints, even at 0%. A default
        // map entry of 0 would swallow that line.
        tenths_[panel] = -1;
    }
    void Progress(const std::string& panel, const std::string&, const std::string& caption, int position,
                  int total) override
    {
        std::lock_guard lock(mutex_);
        if (single_) {
            printer_.Progress(caption, position, total);
            return;
        }
        // Several panels: one line per tenth of the way, as the plain form does.
        const int tenth = static_cast<int>(static_cast<long long>(position) * 10 / total);
        // Compares for a change, not for growth. With 200 packets, positions 20 to 39 all give
        // tenth 1, and only the first of them prints.
        if (tenth != tenths_[panel]) {
            tenths_[panel] = tenth;
            Line(panel, caption + " " + std::to_string(tenth * 10) + "% (" + std::to_string(position) + "/" +
                            std::to_string(total) + ")");
        }
    }
    void Retry(const std::string&, const std::string&, int, int) override {}  // the log line says it
    void Log(const std::string& panel, const std::string& line) override
    {
        std::lock_guard lock(mutex_);
        Line(panel, line);
    }
    void Error(const std::string& panel, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        Line(panel, "error: " + message);
    }
    void ImageDone(const ImageResult& result, const std::string& resultLine) override
    {
        std::lock_guard lock(mutex_);
        // The bar is ended before the result line is written, so the result lands below the
        // finished bar and the bar is not drawn again after it.
        if (single_)
            printer_.End();
        if (!resultLine.empty())
            Line(result.panel, resultLine);
    }
    void Summary(const std::vector<ImageResult>& results, int panels, int status) override
    {
        std::lock_guard lock(mutex_);
        // With one panel the lines already printed tell the whole outcome, so the table is left
        // out.
        if (single_ && panels <= 1)
            return;
        std::fprintf(out_, "== summary: %d panel%s, %s\n", panels, panels == 1 ? "" : "s",
                     status == 0 ? "all succeeded" : "some failed");
        std::fprintf(out_, "%-14s %-7s %-9s %9s %12s\n", "panel", "image", "result", "time", "rate");
        for (const ImageResult& r : results)
            std::fprintf(out_, "%-14s %-7s %-9s %8.1fs %12s\n", r.panel.c_str(), r.image.c_str(), ExitKind(r.status),
                         r.seconds, FormatRate(Rate(r)).c_str());
        std::fflush(out_);
    }

private:
    // Expects mutex_ to be held. In the single form the text must go through printer_, because
    // writing to out_ directly would run into a bar that is on the screen.
    void Line(const std::string& panel, const std::string& text)
    {
        if (single_)
            printer_.Line(text);
        else {
            if (panel.empty())
                std::fprintf(out_, "%s\n", text.c_str());
            else
                std::fprintf(out_, "[%s] %s\n", panel.c_str(), text.c_str());
            std::fflush(out_);
        }
    }

    std::mutex mutex_;
    std::FILE* out_;
    bool single_;
    ProgressPrinter printer_;
    std::map<std::string, int> tenths_;
};

// Builds one JSON object: Json("event").Add("port", ...).Text().
class JsonObject {
public:
    // text_ stays an open object without its closing brace, so Add can keep appending. Text
    // supplies the brace on a copy and leaves text_ unchanged.
    explicit JsonObject(const char* event) { text_ = "{\"event\":" + JsonString(event); }
    JsonObject& Add(const char* key, const std::string& value) { return Raw(key, JsonString(value)); }
    // Needed for literals and for ExitKind: without this overload a const char* would convert to
    // bool in preference to std::string and be written as true.
    JsonObject& Add(const char* key, const char* value) { return Raw(key, JsonString(value)); }
    JsonObject& Add(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
    JsonObject& Add(const char* key, long long value) { return Raw(key, std::to_string(value)); }
    JsonObject& Add(const char* key, int value) { return Raw(key, std::to_string(value)); }
    JsonObject& Add(const char* key, std::uint64_t value) { return Raw(key, std::to_string(value)); }
    // The value has to be finite, since JSON has no form for nan or infinity. Rate and the percent
    // calculation avoid dividing by zero for this reason.
    JsonObject& Add(const char* key, double value)
    {
        char number[32];
        std::snprintf(number, sizeof number, "%.3f", value);
        return Raw(key, number);
    }
    std::string Text() const { return text_ + "}"; }

private:
    // Appends value as it stands, so callers must hand over finished JSON: strings already quoted
    // by JsonString, numbers and booleans bare.
    JsonObject& Raw(const char* key, const std::string& value)
    {
        text_ += "," + JsonString(key) + ":" + value;
        return *this;
    }
    std::string text_;
};

// Here Emit does the locking, unlike in the text form. Methods that also touch lastProgress_ lock
// in an inner block and release it before they call Emit, because locking the same mutex twice on
// one thread would deadlock.
class JsonReporter : public CReporter {
public:
    JsonReporter(std::FILE* out, std::function<ProgressPrinter::Clock::time_point()> now)
        : out_(out), now_(std::move(now))
    {
    }

    void Panel(const PanelEntry& panel) override
    {
        Emit(JsonObject("device")
                 .Add("port", panel.port)
                 .Add("serial", panel.serial)
                 .Add("id", IdText(panel.id))
                 .Add("opens", panel.opens)
                 .Add("problem", panel.problem));
    }
    void ImageStarted(const std::string& panel, const std::string& image, const std::string& file,
                      std::uint64_t size) override
    {
        Emit(JsonObject("image_started").Add("panel", panel).Add("image", image).Add("file", file).Add("size", size));
    }
    void Progress(const std::string& panel, const std::string& image, const std::string&, int position,
                  int total) override
    {
        {
            std::lock_guard lock(mutex_);
            const auto now = now_();
            // Inserts the time only if the panel has no entry yet. fresh then marks the first
            // report of an image, which is passed on whatever the time.
            auto [it, fresh] = lastProgress_.try_emplace(panel, now);
            // At most every 100 ms, but the last position of an image always.
            if (!fresh && position < total && now - it->second < std::chrono::milliseconds(100))
                return;
            // Moved only by reports that are passed on, so skipped ones do not extend the wait: of
            // reports at 0, 60 and 120 ms, the first and third are written.
            it->second = now;
        }
        Emit(JsonObject("progress")
                 .Add("panel", panel)
                 .Add("image", image)
                 .Add("position", position)
                 .Add("total", total)
                 .Add("percent", total > 0 ? 100.0 * position / total : 0.0));
    }
    void Retry(const std::string& panel, const std::string& image, int packet, int attempt) override
    {
        Emit(JsonObject("retry").Add("panel", panel).Add("image", image).Add("packet", packet).Add("attempt", attempt));
    }
    void Log(const std::string& panel, const std::string& line) override
    {
        Emit(JsonObject("log").Add("panel", panel).Add("text", line));
    }
    void Error(const std::string& panel, const std::string& message) override
    {
        Emit(JsonObject("error").Add("panel", panel).Add("message", message));
    }
    void ImageDone(const ImageResult& r, const std::string&) override
    {
        {
            std::lock_guard lock(mutex_);
            // Forgetting the panel makes the first report of its next image fresh again, even if
            // it comes within 100 ms.
            lastProgress_.erase(r.panel);
        }
        Emit(JsonObject(r.status == 0 ? "image_done" : "image_failed")
                 .Add("panel", r.panel)
                 .Add("image", r.image)
                 .Add("file", r.file)
                 .Add("exit", ExitKind(r.status))
                 .Add("status", r.status)
                 .Add("seconds", r.seconds)
                 .Add("bytes", r.bytes)
                 .Add("rate", Rate(r)));
    }
    void Summary(const std::vector<ImageResult>& results, int panels, int status) override
    {
        int failed = 0;
        for (const ImageResult& r : results)
            failed += r.status != 0 ? 1 : 0;
        Emit(JsonObject("summary")
                 .Add("panels", panels)
                 .Add("images", static_cast<int>(results.size()))
                 .Add("failed", failed)
                 .Add("status", status)
                 .Add("exit", ExitKind(status)));
    }

private:
    // Writes the object and its newline under one lock, and flushes so that a script reading a
    // pipe gets each event at once.
    void Emit(const JsonObject& object)
    {
        std::lock_guard lock(mutex_);
        std::fprintf(out_, "%s\n", object.Text().c_str());
        std::fflush(out_);
    }

    std::mutex mutex_;
    std::FILE* out_;
    std::function<ProgressPrinter::Clock::time_point()> now_;
    std::map<std::string, ProgressPrinter::Clock::time_point> lastProgress_;
};

}  // namespace

const char* ExitKind(int status)
{
    // The position in the table is the exit status, so the order must not change and new words go
    // at the end. Status 2 gives "link"; -1 or 9 falls outside and gives "failed".
    static const char* const kKinds[] = {"ok", "usage", "link", "identify", "file", "transfer", "no-panel",
                                         "ambiguous", "interrupted"};
    return status >= 0 && status < static_cast<int>(std::size(kKinds)) ? kKinds[status] : "failed";
}

std::unique_ptr<CReporter> MakeTextReporter(std::FILE* out, bool terminal, bool single)
{
    return std::make_unique<TextReporter>(out, terminal, single);
}

std::unique_ptr<CReporter> MakeJsonReporter(std::FILE* out, std::function<ProgressPrinter::Clock::time_point()> now)
{
    return std::make_unique<JsonReporter>(out, std::move(now));
}

// The -1 asks for compact output without line breaks, which keeps one event on one line. The
// replace handler matters because the default one throws on invalid UTF-8, and a stray byte in a
// log line would then abort the report.
std::string JsonString(const std::string& raw)
{
    // Bytes that are not UTF-8 become U+FFFD.
    return nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qmtools
