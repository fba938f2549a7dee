// Line drawings for the resize-mode and watermark-type tiles, drawn in the
// current text colour.
import type { SVGProps } from "react";

function Frame(props: SVGProps<SVGSVGElement>) {
  return (
    <svg
      width="48"
      height="48"
      viewBox="0 0 48 48"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden
      {...props}
    />
  );
}

/** A smaller picture inside the frame, with bands above and below it. */
export function FitIcon() {
  return (
    <Frame>
      <rect x="6" y="8" width="36" height="32" rx="2" />
      <rect x="10" y="16" width="28" height="16" rx="1" />
      <line x1="6" y1="12" x2="42" y2="12" strokeDasharray="2 2" />
      <line x1="6" y1="36" x2="42" y2="36" strokeDasharray="2 2" />
    </Frame>
  );
}

/** A picture that overruns the frame, with strokes at its corners. */
export function FillIcon() {
  return (
    <Frame>
      <rect x="10" y="10" width="28" height="28" rx="2" />
      <rect x="4" y="14" width="40" height="20" rx="1" strokeDasharray="3 2" />
      <path d="M10 6v4H6M38 6v4h4M10 42v-4H6M38 42v-4h4" />
    </Frame>
  );
}

/** A frame filled by a grid. */
export function StretchIcon() {
  return (
    <Frame>
      <rect x="6" y="8" width="36" height="32" rx="2" />
      <path d="M18 8v32M30 8v32M6 19h36M6 29h36" />
    </Frame>
  );
}

/** The word TEXT over a dashed line. */
export function TextWatermarkIcon() {
  return (
    <Frame>
      <rect x="4" y="8" width="40" height="32" rx="2" />
      <text x="24" y="26" textAnchor="middle" fontSize="10" fontWeight="700" fill="currentColor" stroke="none">
        TEXT
      </text>
      <line x1="10" y1="32" x2="38" y2="32" strokeDasharray="3 2" />
    </Frame>
  );
}

/** A small picture with a mountain line and a sun. */
export function ImageWatermarkIcon() {
  return (
    <Frame>
      <rect x="4" y="8" width="40" height="32" rx="2" />
      <circle cx="16" cy="18" r="3" />
      <path d="M8 34l10-10 7 7 5-5 10 8" />
    </Frame>
  );
}
