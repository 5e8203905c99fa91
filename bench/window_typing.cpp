// Typing into a large document against a small one, in the real window: a 2 MB Markdown
// document (many sections, about 1,900 headings, lists, some non-ASCII text) and a 2 KB one,
// both generated here. Each is opened from the workspace tree (timed in the page from the
// click until the editor shows its text, and until the outline lists its headings), then 100
// keys are typed at its end through X at about 8 a second, once the page draws steadily again.
// Key-to-paint is measured in the page: the keydown's time to the first animation frame after the
// editor's lines show that character. Prints each document's figures and one summary line with the
// ratios. Needs the GTK build (tavvel in the bin folder) and xdotool. `--keys N` and `--opens N`
// change the numbers of keys (100) and of timed opens (3); `--binary PATH` runs another build of
// the program (a copy kept beside it, to compare a change with what came before).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "window/desktop_session.hpp"
#include "window/long_document.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargeBytes = 2 * 1024 * 1024;
constexpr std::size_t kSmallBytes = 2 * 1024;
// About 8 keys a second, as a steady typist.
constexpr int kKeyDelayMs = 125;

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

void prepare(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    std::ofstream(notes / "large.md", std::ios::binary)
        << long_markdown(kLargeBytes, "Large notes");
    std::ofstream(notes / "small.md", std::ios::binary)
        << long_markdown(kSmallBytes, "Small notes");
    const auto data = root / "data" / "com.tavvel.app";
    fs::create_directories(data);
    std::ofstream(data / "settings.yaml") << "workspaces:\n  roots:\n    - path: \""
                                          << notes.string() << "\"\n      indexing: false\n";
}

// Clicks the file in the tree and resolves once the editor shows its first line and once
// the outline lists `headings` items: both in milliseconds from the click.
const char* kOpenScript = R"js(
const [path, firstLine, headings, done] = arguments;
const item = document.querySelector(`.tree-file[data-path="${path}"]`);
if (!item) return done({ error: "the file is not in the tree" });
const t0 = performance.now();
let shown = null;
const look = () => {
  const line = document.querySelector("#editor-surface .cm-content .cm-line");
  const tab = [...document.querySelectorAll("#editor-tabs .tab")].find((t) => t.dataset.path === path);
  if (shown === null && tab && line && line.textContent === firstLine) shown = performance.now() - t0;
  const listed = document.querySelectorAll("#outline-list .outline-item").length;
  if (shown !== null && listed === headings) return done({ shown, outline: performance.now() - t0 });
  if (performance.now() - t0 > 25000) return done({ error: `shown ${shown}, outline items ${listed}` });
  requestAnimationFrame(look);
};
item.click();
requestAnimationFrame(look);
)js";

// Resolves once the page has drawn 30 frames in a row, each within 25 ms of the one before
// (the work an open leaves behind is done), or after 20 s; with the time it took.
const char* kSettleScript = R"js(
const done = arguments[arguments.length - 1];
const t0 = performance.now();
let last = t0, calm = 0;
const frame = (t) => {
  calm = t - last < 25 ? calm + 1 : 0;
  last = t;
  if (calm >= 30 || t - t0 > 20000) return done(Math.round(t - t0));
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
)js";

// From here on each keydown's time is kept, and each frame after the editor's lines changed
// counts the characters the last line shows beyond what it had; the longest gap between
// frames tells how long the page's thread was held.
const char* kProbeScript = R"js(
const content = document.querySelector("#editor-surface .cm-content");
const lastLine = () => {
  const lines = content.querySelectorAll(".cm-line");
  return lines.length ? lines[lines.length - 1].textContent.length : 0;
};
const probe = { downs: [], paints: [], handled: [], base: lastLine(), longest: 0, stop: false };
window.__typingProbe = probe;
document.addEventListener("keydown", () => probe.downs.push(performance.now()), true);
let pending = false;
new MutationObserver(() => {
  // This observer runs after the editor's own: the key's text is in the editor's state and
  // its lines by now.
  const at = performance.now();
  while (probe.handled.length < lastLine() - probe.base && probe.handled.length < probe.downs.length)
    probe.handled.push(at - probe.downs[probe.handled.length]);
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    const now = performance.now();
    const shown = lastLine() - probe.base;
    while (probe.paints.length < shown && probe.paints.length < probe.downs.length)
      probe.paints.push(now - probe.downs[probe.paints.length]);
  });
}).observe(content, { childList: true, subtree: true, characterData: true });
let last = performance.now();
const frame = (t) => {
  probe.longest = Math.max(probe.longest, t - last);
  last = t;
  if (!probe.stop) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return probe.base;
)js";

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

struct Figures {
    double open_shown = 0;    // median ms, click to text shown
    double open_outline = 0;  // median ms, click to outline listed
    double median = 0;
    double p95 = 0;
    double max = 0;
    double longest_frame = 0;
    std::size_t painted = 0;
    double settle = 0;  // ms from the cursor at the end until the page drew steadily
    // Keydown until the editor's lines hold the character (before the frame that shows it).
    double handled_median = 0;
    double handled_p95 = 0;
};

bool close_tab(const Page& page, const fs::path& file) {
    return page.click("#editor-tabs .tab[data-path=\"" + file.string() + "\"] .tab-close") &&
           eventually([&] { return page.tab_dirty(file).is_null(); });
}

// Opens `file` `opens` times (closing it between), then types `keys` keys at its end.
bool measure(DesktopSession& desktop, const Page& page, const fs::path& file,
             const std::string& title, int opens, int keys, Figures& out) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int headings = headings_of(text);
    std::vector<double> shown, outline;
    for (int i = 0; i < opens; ++i) {
        if (i > 0 && !close_tab(page, file)) {
            std::fprintf(stderr, "%s: the tab did not close.\n", file.c_str());
            return false;
        }
        Json r =
            page.execute_async(kOpenScript, Json::array({file.string(), "# " + title, headings}));
        if (!r.is_object() || r.contains("error") || !r.contains("shown")) {
            std::fprintf(stderr, "%s did not open: %s\n", file.c_str(), r.dump().c_str());
            return false;
        }
        shown.push_back(r["shown"].get<double>());
        outline.push_back(r["outline"].get<double>());
    }
    out.open_shown = percentile(shown, 0.5);
    out.open_outline = percentile(outline, 0.5);

    if (!page.click("#editor-surface .cm-content") || !page.keys(kEnd, kControl)) return false;
    const Json settled = page.execute_async(kSettleScript);
    out.settle = settled.is_number() ? settled.get<double>() : -1;
    page.execute(kProbeScript);
    std::string typed;
    for (int i = 0; typed.size() < static_cast<std::size_t>(keys); ++i)
        typed += (i % 6 == 5) ? ' ' : static_cast<char>('a' + i % 26);
    if (!window_type(desktop, typed, kKeyDelayMs)) {
        std::fprintf(stderr, "xdotool could not type.\n");
        return false;
    }
    const bool all = eventually(
        [&] { return page.execute("return window.__typingProbe.paints.length;") == Json(keys); },
        std::chrono::seconds(120));
    Json probe = page.execute(
        "const p = window.__typingProbe; p.stop = true;"
        "return { paints: p.paints, handled: p.handled, downs: p.downs.length, longest: "
        "p.longest };");
    std::vector<double> latencies;
    for (const auto& v : probe["paints"]) latencies.push_back(v.get<double>());
    out.painted = latencies.size();
    if (!all) {
        std::fprintf(stderr, "%s: %zu of %d keys showed (%s keydowns).\n", file.c_str(),
                     latencies.size(), keys, probe["downs"].dump().c_str());
        return false;
    }
    out.median = percentile(latencies, 0.5);
    out.p95 = percentile(latencies, 0.95);
    out.max = percentile(latencies, 1.0);
    out.longest_frame = probe["longest"].get<double>();
    std::vector<double> handled;
    for (const auto& v : probe["handled"]) handled.push_back(v.get<double>());
    out.handled_median = percentile(handled, 0.5);
    out.handled_p95 = percentile(handled, 0.95);
    return true;
}

void print(const char* name, const Figures& f) {
    std::printf(
        "%-6s open: text %.0f ms, outline %.0f ms; key to paint over %zu keys: median %.1f ms, "
        "p95 %.1f ms, max %.1f ms (key to lines: median %.1f ms, p95 %.1f ms); longest frame gap "
        "%.0f ms (settled %.0f ms after the open)\n",
        name, f.open_shown, f.open_outline, f.painted, f.median, f.p95, f.max, f.handled_median,
        f.handled_p95, f.longest_frame, f.settle);
}

int run(const fs::path& binary, int opens, int keys) {
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "%s is not built (it needs the GTK build).\n", binary.c_str());
        return 1;
    }
    DesktopSession desktop(binary, prepare);
    if (!desktop.ok()) {
        std::fprintf(stderr, "%s\n", desktop.error().c_str());
        return 1;
    }
    Page page(desktop);
    if (!page.ready()) {
        std::fprintf(stderr, "The page never became ready.\n");
        return 1;
    }
    const auto notes = notes_of(desktop.root());
    Figures small, large;
    if (!measure(desktop, page, notes / "small.md", "Small notes", opens, keys, small) ||
        !measure(desktop, page, notes / "large.md", "Large notes", opens, keys, large))
        return 1;
    print("2 KB", small);
    print("2 MB", large);
    std::printf(
        "window typing, 2 MB against 2 KB: key to paint median %.1f / %.1f ms (ratio %.2f), "
        "p95 %.1f / %.1f ms (ratio %.2f); open %.0f / %.0f ms (ratio %.2f)\n",
        large.median, small.median, large.median / std::max(small.median, 0.1), large.p95,
        small.p95, large.p95 / std::max(small.p95, 0.1), large.open_shown, small.open_shown,
        large.open_shown / std::max(small.open_shown, 0.1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int opens = 3, keys = 100;
    fs::path binary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--opens") == 0) opens = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--keys") == 0) keys = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
    }
    // A reply of an unexpected shape must still end the session, or its programs stay.
    try {
        return run(binary, opens, keys);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The page gave an unexpected answer: %s\n", e.what());
        return 1;
    }
}
