import { useCallback, useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { FileText, Globe, Image, Info, Maximize, Minus, Settings, Square, SquareCheck, X } from "lucide-react";
import { invoke, onResized, subscription } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { useLanguage } from "../../i18n/LanguageProvider";
import type { TextKey } from "../../i18n";
import { Popover, PopoverButton, PopoverPanel } from "../ui/popover";
import { AboutDialog } from "./AboutDialog";

type Tab = "library" | "settings" | "logs";

export function activeTab(pathname: string): Tab {
  if (pathname.startsWith("/settings")) return "settings";
  if (pathname.startsWith("/logs")) return "logs";
  return "library";
}

/** The platform from the browser's own description, when the shell cannot say. */
export function platformFromUserAgent(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "macos";
  if (ua.includes("win")) return "windows";
  return "linux";
}

// The window has no system frame on these platforms, so the page draws the
// title bar with the window buttons itself.
const FRAMELESS_PLATFORMS = new Set(["windows", "linux"]);

function usePlatform(): string {
  const [platform, setPlatform] = useState("unknown");
  useEffect(() => {
    let current = true;
    invoke<string>("get_platform_info").then(
      (name) => current && setPlatform(name),
      () => current && setPlatform(platformFromUserAgent(navigator.userAgent)),
    );
    return () => {
      current = false;
    };
  }, []);
  return platform;
}

function useMaximized() {
  const [maximized, setMaximized] = useState(false);
  const refresh = useCallback(async () => {
    try {
      setMaximized(await invoke<boolean>("is_window_maximized"));
    } catch (e) {
      console.debug("Failed to check window maximized state:", e);
    }
  }, []);
  useEffect(() => {
    void refresh();
    return subscription(
      onResized(() => void refresh()),
      (e) => console.debug("Failed to setup window listeners:", e),
    );
  }, [refresh]);
  return { maximized, refresh };
}

function TitleBar({ maximized, onToggleMaximize }: { maximized: boolean; onToggleMaximize: () => void }) {
  const button = "flex h-8 w-8 items-center justify-center rounded-md text-apple-secondary transition-colors";
  // Above a dialog's overlay (and below the dialog, the splash and the toasts):
  // like a system frame, the bar moves, minimises and closes the window while
  // a dialog is open, where a click on the overlay would close the dialog.
  return (
    <header className="drag-region relative z-[45] flex h-10 shrink-0 items-center justify-between border-b border-apple-border bg-white px-4">
      <h1 className="text-sm font-semibold text-apple-secondary">Velto</h1>
      <div className="no-drag flex items-center gap-2">
        <button
          type="button"
          aria-label="Minimize"
          className={cn(button, "hover:bg-apple-gray")}
          onClick={() => void invoke("minimize_window").catch(() => {})}
        >
          <Minus className="h-4 w-4" />
        </button>
        <button
          type="button"
          aria-label={maximized ? "Restore" : "Maximize"}
          className={cn(button, "hover:bg-apple-gray")}
          onClick={onToggleMaximize}
        >
          {maximized ? (
            <Maximize className="h-4 w-4" data-icon="restore" />
          ) : (
            <Square className="h-4 w-4" data-icon="maximize" />
          )}
        </button>
        <button
          type="button"
          aria-label="Close"
          className={cn(button, "hover:bg-red-500 hover:text-white")}
          onClick={() => void invoke("close_window").catch(() => {})}
        >
          <X className="h-4 w-4" />
        </button>
      </div>
    </header>
  );
}

const ENTRY =
  "flex h-12 w-12 flex-col items-center justify-center gap-0.5 rounded-lg border transition-colors focus:outline-none";
const ENTRY_ACTIVE = "border-apple-blue bg-blue-50 text-apple-blue";
const ENTRY_IDLE = "border-transparent text-apple-secondary hover:bg-apple-gray";

interface ScreenEntry {
  tab: Tab;
  path: string;
  Icon: typeof Image;
  tooltip: TextKey;
  label: TextKey;
}

const SCREENS: ScreenEntry[] = [
  { tab: "library", path: "/library", Icon: Image, tooltip: "layout.imageLibrary", label: "common.library" },
  { tab: "settings", path: "/settings", Icon: Settings, tooltip: "common.settings", label: "common.settings" },
  { tab: "logs", path: "/logs", Icon: FileText, tooltip: "layout.processingLogs", label: "common.logs" },
];

function LanguageMenu() {
  const { t, language, setLanguage, availableLanguages } = useLanguage();
  return (
    <Popover>
      {({ close }) => (
        <>
          <PopoverButton asChild>
            <button type="button" title={t("common.language")} className={cn(ENTRY, ENTRY_IDLE)}>
              <Globe className="h-5 w-5" />
              <span className="whitespace-nowrap text-[10px] leading-tight tracking-tighter">{t("common.shortName")}</span>
            </button>
          </PopoverButton>
          <PopoverPanel side="right" align="center" sideOffset={10} className="w-32 p-1">
            {availableLanguages.map((entry) => (
              <button
                key={entry.code}
                type="button"
                onClick={() => {
                  setLanguage(entry.code);
                  close();
                }}
                className={cn(
                  "flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm",
                  entry.code === language ? "bg-blue-50 text-blue-600" : "text-gray-700 hover:bg-gray-100",
                )}
              >
                <span>{entry.name}</span>
                {entry.code === language && <SquareCheck aria-hidden className="h-3.5 w-3.5" />}
              </button>
            ))}
          </PopoverPanel>
        </>
      )}
    </Popover>
  );
}

function Sidebar({ tab, onAbout }: { tab: Tab; onAbout: () => void }) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const go = (e: MouseEvent, path: string) => {
    e.preventDefault();
    e.stopPropagation();
    void navigate(path);
  };
  return (
    <nav className="flex w-16 shrink-0 flex-col items-center gap-2 border-r border-apple-border bg-white py-3">
      {SCREENS.map(({ tab: entryTab, path, Icon, tooltip, label }) => (
        <button
          key={entryTab}
          type="button"
          title={t(tooltip)}
          aria-current={tab === entryTab ? "page" : undefined}
          className={cn(ENTRY, tab === entryTab ? ENTRY_ACTIVE : ENTRY_IDLE)}
          onClick={(e) => go(e, path)}
        >
          <Icon className="h-5 w-5" />
          <span className="whitespace-nowrap text-[10px] leading-tight tracking-tighter">{t(label)}</span>
        </button>
      ))}
      <div className="my-2 h-px w-8 bg-apple-border" />
      <LanguageMenu />
      <button type="button" title={t("common.about")} className={cn(ENTRY, ENTRY_IDLE)} onClick={onAbout}>
        <Info className="h-5 w-5" />
        <span className="whitespace-nowrap text-[10px] leading-tight tracking-tighter">{t("common.about")}</span>
      </button>
    </nav>
  );
}

/** The frame around every screen: title bar, sidebar and the routed screen. */
export function AppLayout({ children }: { children?: ReactNode }) {
  const platform = usePlatform();
  const { maximized, refresh } = useMaximized();
  const [aboutOpen, setAboutOpen] = useState(false);
  const { pathname } = useLocation();
  const macos = platform === "macos";

  // A failed window command changes nothing on the page.
  const toggleMaximize = () =>
    invoke("toggle_maximize").then(refresh, () => {});

  return (
    <div
      className={cn(
        "flex h-screen flex-col overflow-hidden bg-apple-gray font-apple text-apple-text",
        macos && "app-container-macos",
      )}
    >
      {FRAMELESS_PLATFORMS.has(platform) && (
        <TitleBar maximized={maximized} onToggleMaximize={() => void toggleMaximize()} />
      )}
      <div className={cn("flex min-h-0 flex-1", macos && "content-area-macos")}>
        <Sidebar tab={activeTab(pathname)} onAbout={() => setAboutOpen(true)} />
        <main className="flex min-w-0 flex-1 flex-col overflow-hidden">{children}</main>
      </div>
      <AboutDialog isOpen={aboutOpen} onClose={() => setAboutOpen(false)} />
    </div>
  );
}
