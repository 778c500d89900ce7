import { useCallback, useState } from "react";
import { safeInvoke } from "../../shared/lib/invoke";

export function useLogin() {
  const [showLoginHelper, setShowLoginHelper] = useState(false);
  const loginAsync = useCallback(async () => {
    // The help link shows at once: the backend may fail to open the browser.
    setShowLoginHelper(true);
    try {
      await safeInvoke("login");
    } catch {
      // The help link already offers the URL.
    }
  }, []);
  return { showLoginHelper, loginAsync };
}
