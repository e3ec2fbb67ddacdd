'use strict';
// Whether the picture keeps up, judged on the viewer's side. A still screen sends no frames at
// all, so few frames alone mean nothing: the picture counts as degraded when few frames come
// although the link is busy or losing packets, or when it stands still although video data or
// loss keeps arriving (a decoder waiting for the rest of a frame or for a key frame).
(function (exports) {
    class LinkJudge {
        constructor({ minFps = 8, frozenMs = 1000, windowMs = 2000, busyKbps = 250 } = {}) {
            Object.assign(this, { minFps, frozenMs, windowMs, busyKbps });
            this.frames = [];    // times of the frames shown within the window
            this.samples = [];   // { at, bytes, trouble } of the statistics within the window
            this.lastFrame = null;
        }

        // A frame shown at `at` (ms).
        frame(at) {
            this.frames.push(at);
            this.lastFrame = at;
            this.trim(at);
        }

        // The receiver's counters at `at`: bytes received, packets lost, NACKs and picture loss
        // indications sent, as totals.
        sample(at, { bytes = 0, packetsLost = 0, nackCount = 0, pliCount = 0 } = {}) {
            this.samples.push({ at, bytes, trouble: packetsLost + nackCount + pliCount });
            this.trim(at);
        }

        trim(at) {
            while (this.frames.length && at - this.frames[0] > this.windowMs) {
                this.frames.shift();
            }
            // One sample older than the window stays, as the base of the differences.
            while (this.samples.length > 1 && at - this.samples[1].at >= this.windowMs) {
                this.samples.shift();
            }
        }

        // { slow, reason, fps, frozenMs } at `at`.
        verdict(at) {
            this.trim(at);
            const first = this.samples[0];
            const last = this.samples[this.samples.length - 1];
            const span = first && last ? last.at - first.at : 0;
            const kbps = span > 0 ? ((last.bytes - first.bytes) * 8) / span : 0;
            const trouble = first && last ? last.trouble > first.trouble : false;
            const fps = (this.frames.length * 1000) / this.windowMs;
            const frozenMs = this.lastFrame === null ? 0 : at - this.lastFrame;
            // Data that came after the last frame and made no frame of it.
            const since = this.samples.filter((s) => this.lastFrame !== null && s.at >= this.lastFrame);
            const dataSinceFrame = since.length >= 2 && since[since.length - 1].bytes - since[0].bytes > 2000;
            let reason = null;
            if (this.lastFrame !== null && frozenMs > this.frozenMs && (dataSinceFrame || trouble)) {
                reason = 'frozen';
            } else if (span >= this.windowMs / 2 && fps < this.minFps && (kbps >= this.busyKbps || trouble)) {
                reason = 'few frames';
            }
            return { slow: reason !== null, reason, fps, frozenMs };
        }
    }

    exports.LinkJudge = LinkJudge;
})(typeof module === 'object' && module.exports ? module.exports : (window.link = {}));
