import { useCallback, useState } from "react";
import { BrowserRouter } from "react-router";
import { ToastProvider } from "./components/ui/toast";
import { LanguageProvider } from "./i18n/LanguageProvider";
import { SplashScreen } from "./components/SplashScreen";
import { AppRoutes } from "./AppRoutes";

export default function App() {
  const [splashShown, setSplashShown] = useState(true);
  const hideSplash = useCallback(() => setSplashShown(false), []);
  return (
    <ToastProvider>
      <LanguageProvider>
        <BrowserRouter>
          <AppRoutes />
        </BrowserRouter>
        {splashShown && <SplashScreen onComplete={hideSplash} />}
      </LanguageProvider>
    </ToastProvider>
  );
}
