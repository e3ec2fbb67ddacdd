'use strict';
// Where the picture lies inside a video element that scales it to fit (object-fit: contain):
// the element's box minus the bars above and below or left and right. Pointer positions become
// fractions of that picture, which is what the agent maps onto its screen.
(function (exports) {
    // The picture's rectangle in client coordinates, or null while the video has no size yet.
    function pictureRect(box, videoWidth, videoHeight) {
        if (!(videoWidth > 0 && videoHeight > 0 && box.width > 0 && box.height > 0)) {
            return null;
        }
        const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
        const width = videoWidth * scale;
        const height = videoHeight * scale;
        return {
            left: box.left + (box.width - width) / 2,
            top: box.top + (box.height - height) / 2,
            width,
            height,
        };
    }

    const clamp01 = (v) => Math.min(1, Math.max(0, v));

    // { x, y, inside }: the point as fractions of the picture, limited to 0..1, and whether it
    // was on the picture at all (not on a bar or outside the element). Null without a picture.
    function pictureFraction(clientX, clientY, box, videoWidth, videoHeight) {
        const r = pictureRect(box, videoWidth, videoHeight);
        if (!r) {
            return null;
        }
        const fx = (clientX - r.left) / r.width;
        const fy = (clientY - r.top) / r.height;
        return { x: clamp01(fx), y: clamp01(fy), inside: fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1 };
    }

    // The client point at fractions of the picture: the inverse of pictureFraction.
    function picturePoint(xFrac, yFrac, box, videoWidth, videoHeight) {
        const r = pictureRect(box, videoWidth, videoHeight);
        return r && { x: r.left + xFrac * r.width, y: r.top + yFrac * r.height };
    }

    exports.pictureRect = pictureRect;
    exports.pictureFraction = pictureFraction;
    exports.picturePoint = picturePoint;
})(typeof module === 'object' && module.exports ? module.exports : (window.picture = {}));
