// The one frame pipeline: frames read in order, rendered on the workers, taken back in order.
#include "run/frame_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/progress.h"

namespace crispel {

namespace {

// The enlarged layer cut out of the rendered frame (or the whole result, placed), on a canvas when
// one is asked for.
FramePlace Cut(const FrameCut& cut, RenderedFrame* r) {
    const LayerBox box = r->box;
    FramePlace place;
    if (cut.whole_result && !cut.canvas_w) {
        // The whole result keeps its place relative to the layer as the file's origin, the layer as its
        // display window.
        place.file = {r->x - box.bx, r->y - box.by, box.w, box.h};
        place.w = r->image.width;
        place.h = r->image.height;
        return place;
    }
    if (cut.in_place && box.inside && !cut.canvas_w) {
        place.x0 = box.x0;
        place.y0 = box.y0;
    } else {
        CropToLayer(box, r);
    }
    place.w = box.w;
    place.h = box.h;
    if (cut.canvas_w) {
        FitToCanvas(cut.canvas_w, cut.canvas_h, r);
        place.w = cut.canvas_w;
        place.h = cut.canvas_h;
    }
    place.file = {0, 0, place.w, place.h};
    return place;
}

// One frame: read, render, cut, write. 0 or the exit status, the reason in t.error.
int FrameStep(FrameStages& stages, const FrameCut& cut, const FrameRender& render, FrameConversion* conv, FrameTask& t,
              double* mpix) {
    zthost::Image layer;
    std::string name;
    if (const int code = stages.Read(t, conv, &layer, &name)) return code;
    RenderedFrame r;
    if (const int code = render(std::move(layer), name, &r, &t.error)) return code;
    const FramePlace place = Cut(cut, &r);
    *mpix = static_cast<double>(place.w) * place.h / 1e6;
    t.width = place.w;
    t.height = place.h;
    return stages.Write(t, conv, &r, place);
}

// The progress line, at most five times a second and at the last frame.
class Progress {
public:
    Progress(bool on, size_t total) : on_(on), total_(total) {}
    void Frame(size_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (!on_ || !(done == total_ || now - last_ > std::chrono::milliseconds(200))) return;
        last_ = now;
        const double secs = std::chrono::duration<double>(now - t0_).count();
        std::fputs(ProgressLine(done, total_, secs).c_str(), stderr);
        std::fflush(stderr);
    }
    void End(size_t done) const {
        if (on_ && done) std::fputs(kClearLine, stderr);  // the summary takes the line
    }

private:
    bool on_;
    size_t total_;
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = t0_ - std::chrono::seconds(1);
};

// The frames in flight, shared by the pipeline's thread and the workers.
struct Flight {
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<FrameTask*> queue;                  // waiting for a worker
    std::deque<std::unique_ptr<FrameTask>> order;  // every frame in flight, in order
    bool closing = false;
    std::atomic<bool> stop{false};
    std::atomic<double> mpix{0};
};

void Work(FrameStages& stages, const FrameCut& cut, const FrameRender& render, Flight& f) {
    std::unique_ptr<FrameConversion> conv = stages.NewConversion();
    for (;;) {
        FrameTask* t = nullptr;
        {
            std::unique_lock<std::mutex> lock(f.mu);
            f.work_cv.wait(lock, [&] { return f.closing || !f.queue.empty(); });
            if (f.queue.empty()) return;
            t = f.queue.front();
            f.queue.pop_front();
        }
        if (!f.stop) {
            try {
                double mpix = 0;
                t->code = FrameStep(stages, cut, render, conv.get(), *t, &mpix);
                double expected = f.mpix.load();
                while (!t->code && !f.mpix.compare_exchange_weak(expected, expected + mpix)) {
                }
            } catch (const std::bad_alloc&) {
                t->code = 2;
                t->error = stages.Name(t) + ": out of memory (try a smaller --max-memory, or fewer --threads)";
            } catch (const std::exception& e) {
                t->code = 1;
                t->error = stages.Name(t) + ": " + e.what();
            }
        } else {
            t->code = -1;
        }
        if (t->code) f.stop = true;
        std::lock_guard<std::mutex> lock(f.mu);
        t->done = true;
        f.done_cv.notify_all();
    }
}

}  // namespace

PipelineTally RunFramePipeline(FrameStages& stages, const FrameCut& cut, const FrameRender& render, size_t threads,
                               bool progress, size_t total) {
    threads = std::max<size_t>(1, threads);
    const size_t cap = 2 * threads;  // frames in flight: what bounds the memory
    const std::string name = stages.Name(nullptr);
    Flight f;
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i) pool.emplace_back([&] { Work(stages, cut, render, f); });

    PipelineTally tally;
    Progress line(progress, total);
    bool input_done = false;
    auto fail = [&](int code, const std::string& text) {
        if (!tally.status) {
            tally.status = code;
            tally.error = text;
        }
        f.stop = true;
    };
    while (!f.stop) {
        std::unique_ptr<FrameTask> head;
        {
            std::unique_lock<std::mutex> lock(f.mu);
            if (!f.order.empty() && f.order.front()->done) {
                head = std::move(f.order.front());
                f.order.pop_front();
            } else if (input_done || f.order.size() >= cap) {
                if (f.order.empty()) break;
                f.done_cv.wait(lock, [&] { return f.order.front()->done; });
                continue;
            }
        }
        try {
            std::string error;
            if (head) {
                if (head->code < 0) {  // skipped: a later frame failed, and its error is the run's
                    f.stop = true;
                } else if (head->code) {
                    fail(head->code, head->error);
                } else if (const int code = stages.Take(*head, &error)) {
                    fail(code, error);
                } else {
                    line.Frame(++tally.done);
                }
                continue;
            }
            auto t = std::make_unique<FrameTask>();
            bool got = false;
            if (const int code = stages.Next(t.get(), &got, &input_done, &error)) {
                fail(code, error);
            } else if (got) {
                std::lock_guard<std::mutex> lock(f.mu);
                f.queue.push_back(t.get());
                f.order.push_back(std::move(t));
                f.work_cv.notify_one();
            }
        } catch (const std::bad_alloc&) {
            fail(2, name + ": out of memory (try a smaller --max-memory, or fewer --threads)");
        }
    }
    if (f.stop && !tally.status) {
        // A worker stopped first: its frame's error is the run's.
        std::unique_lock<std::mutex> lock(f.mu);
        for (auto& t : f.order) {
            f.done_cv.wait(lock, [&] { return t->done; });
            if (t->code > 0) {
                tally.status = t->code;
                tally.error = t->error;
                break;
            }
        }
        if (!tally.status) {
            tally.status = 1;
            tally.error = name + ": the run stopped without a reason";
        }
    }
    {
        std::lock_guard<std::mutex> lock(f.mu);
        f.closing = true;
        f.work_cv.notify_all();
    }
    for (auto& th : pool) th.join();
    f.order.clear();
    line.End(tally.done);
    tally.mpix = f.mpix.load();
    return tally;
}

}  // namespace crispel
