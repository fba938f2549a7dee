import { useEffect, useState } from "react";
import { useLanguage } from "../i18n/LanguageProvider";

export const SPLASH_SHOW_AT = 100;
export const SPLASH_FADE_OUT_AT = 2500;
export const SPLASH_DONE_AT = 3000;

type Phase = "fadeIn" | "show" | "fadeOut";

const PHASE_STYLE: Record<Phase, string> = {
  fadeIn: "opacity-0 scale-95",
  show: "opacity-100 scale-100",
  fadeOut: "opacity-0 scale-105",
};

const GRADIENT = "linear-gradient(to right, #3b82f6, #9333ea)";

/** The copyright line with its first "2024" set to this year. */
export function copyrightLine(text: string, now = new Date()): string {
  return text.replace("2024", String(now.getFullYear()));
}

export function SplashScreen({ onComplete }: { onComplete: () => void }) {
  const { t } = useLanguage();
  const [visible, setVisible] = useState(true);
  const [phase, setPhase] = useState<Phase>("fadeIn");

  useEffect(() => {
    // Leaving early cancels only the last step; a phase change of a gone
    // component is harmless.
    setTimeout(() => setPhase("show"), SPLASH_SHOW_AT);
    setTimeout(() => setPhase("fadeOut"), SPLASH_FADE_OUT_AT);
    const done = setTimeout(() => {
      setVisible(false);
      onComplete();
    }, SPLASH_DONE_AT);
    return () => clearTimeout(done);
  }, [onComplete]);

  if (!visible) return null;
  return (
    <div className="splash-container z-50 flex items-center justify-center" data-phase={phase}>
      <div
        className={`relative z-10 flex flex-col items-center gap-8 transition-all duration-1000 ease-[cubic-bezier(0.4,0,0.2,1)] ${PHASE_STYLE[phase]}`}
      >
        <div className="relative h-24 w-24">
          <div
            className="splash-logo-glow absolute inset-0 rounded-full opacity-20 blur-lg"
            style={{ background: GRADIENT }}
          />
          <img src="/logo.png" alt={t("splash.logoAlt")} className="splash-logo relative h-24 w-24 object-contain" />
        </div>
        <div className="flex flex-col items-center gap-3">
          <h1 className="splash-title text-4xl font-bold tracking-wide text-[rgb(31_41_55)]">{t("splash.appName")}</h1>
          <div className="splash-bar h-1 w-32 rounded-full" style={{ background: GRADIENT }} />
        </div>
        <div className="flex flex-col items-center gap-1">
          <p className="text-lg font-medium text-[rgb(75_85_99)]">{t("splash.version")}</p>
          <p className="text-sm text-[rgb(107_114_128)]">{t("splash.tagline")}</p>
        </div>
        <div className="flex flex-col items-center gap-1 text-xs text-[rgb(156_163_175)]">
          <p>{copyrightLine(t("splash.copyright"))}</p>
          <p>{t("splash.rightsReserved")}</p>
        </div>
        <div className="splash-dots flex gap-1">
          <span className="dot h-2 w-2 rounded-full" style={{ backgroundColor: "#3b82f6" }} />
          <span className="dot h-2 w-2 rounded-full" style={{ backgroundColor: "#a855f7" }} />
          <span className="dot h-2 w-2 rounded-full" style={{ backgroundColor: "#3b82f6" }} />
        </div>
      </div>
    </div>
  );
}
