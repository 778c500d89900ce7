import styled from "@emotion/styled";
import { useEffect, useState } from "react";
import { BackgroundLottie } from "../../app/BackgroundLottie";
import { getVersion, listen, safeInvoke, type UnlistenFn } from "../../shared/lib/invoke";
import { colors } from "../../shared/theme/colors";
import { Paragraph } from "../../shared/theme/typography";
import { ScrollContainer } from "../../shared/ui/containers";
import { Home, Loading, Login } from "./views";

export type TauriIPCEvent = "LoggedIn" | "LoggedOut" | "CheckForUpdate" | "Offline";

export interface AuthStatus {
  loggedIn?: boolean;
  isInitialLogin?: boolean;
}

const VersionHolder = styled.div`
  position: fixed;
  bottom: 16px;
  left: 16px;
  z-index: 10;
`;

function AppVersion({ version }: { version: string | null }) {
  return (
    <VersionHolder>
      <Paragraph.W6Regular color={colors.gunmetal}>v{version ?? ""}</Paragraph.W6Regular>
    </VersionHolder>
  );
}

export function App() {
  const [loggedIn, setLoggedIn] = useState<boolean | null>(null);
  const [isInitialLogin, setIsInitialLogin] = useState<boolean | null>(null);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let shown = true;
    let unlisten: UnlistenFn | undefined;

    const readAuthState = () =>
      safeInvoke<AuthStatus | null>("get_auth_state").then(
        (status) => {
          if (!shown) return;
          setLoggedIn(status?.loggedIn === true);
          setIsInitialLogin(status?.isInitialLogin === true);
        },
        () => {},
      );

    listen<TauriIPCEvent>("tauri_ipc_event", ({ payload }) => {
      if (payload === "LoggedIn") {
        safeInvoke("maybe_handle_first_login").then(readAuthState, () => {});
      } else if (payload === "LoggedOut") {
        void readAuthState();
      }
    }).then(
      (end) => {
        if (shown) unlisten = end;
        else end().catch(() => {});
      },
      () => {},
    );
    void readAuthState();
    getVersion().then(
      (text) => shown && setVersion(text),
      () => {},
    );

    return () => {
      shown = false;
      unlisten?.().catch(() => {});
    };
  }, []);

  let view;
  if (loggedIn === null) view = <Loading />;
  else if (isInitialLogin) view = <Login />;
  else view = <Home connected={loggedIn} />;

  return (
    <ScrollContainer>
      <BackgroundLottie />
      {view}
      <AppVersion version={version} />
    </ScrollContainer>
  );
}
