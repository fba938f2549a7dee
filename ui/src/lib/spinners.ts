import { useEffect } from "react";

/** The key frames of Tailwind's `animate-spin`, which every spinner uses. */
const SPIN = "spin";

/**
 * Spinners turn in steps (index.css), and each step costs the web view a
 * composite of the part of the window that changed. Two spinners on screen
 * at once (the progress dialog's and the list row of the file in flight)
 * that started at different moments step at different moments: twice the
 * composites, each of the box around both. Starting every spinner at the
 * timeline's origin makes them step together.
 */
export function alignSpinner(event: AnimationEvent) {
  if (event.animationName !== SPIN || !(event.target instanceof Element)) return;
  for (const animation of event.target.getAnimations()) {
    if ((animation as CSSAnimation).animationName === SPIN) animation.startTime = 0;
  }
}

/** While mounted, every spinner that starts is put in step with the others. */
export function useAlignedSpinners() {
  useEffect(() => {
    document.addEventListener("animationstart", alignSpinner);
    return () => document.removeEventListener("animationstart", alignSpinner);
  }, []);
}
