import { useEffect } from "react";
import { Route, Routes } from "react-router";
import { AppLayout } from "./components/layout/AppLayout";
import { LibraryPage } from "./screens/library/LibraryPage";
import { SettingsPage } from "./screens/settings/SettingsPage";
import { LogsPage } from "./screens/logs/LogsPage";
import { useAlignedSpinners } from "./lib/spinners";

// The web view's own context menu never opens, not even over text fields.
function useNoContextMenu() {
  useEffect(() => {
    const block = (e: Event) => e.preventDefault();
    document.addEventListener("contextmenu", block);
    return () => document.removeEventListener("contextmenu", block);
  }, []);
}

export function AppRoutes() {
  useNoContextMenu();
  useAlignedSpinners();
  return (
    <AppLayout>
      <Routes>
        <Route path="/" element={<LibraryPage />} />
        <Route path="/library" element={<LibraryPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/logs" element={<LogsPage />} />
      </Routes>
    </AppLayout>
  );
}
