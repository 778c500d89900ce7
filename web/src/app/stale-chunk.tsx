import styled from "@emotion/styled";
import { useEffect, useState, type ComponentType } from "react";
import { useRouteError } from "react-router";
import { ActionButton } from "../shared/ui/ActionButton";
import { colors } from "../shared/theme/colors";
import { fonts } from "../shared/theme/typography";
import { Icon, IconTypeV2 } from "../shared/ui/Icons";

export const MAX_CAUSE_DEPTH = 5;
export const CHUNK_LOAD_MESSAGES = [
  "Failed to fetch dynamically imported module",
  "Importing a module script failed",
  "error loading dynamically imported module",
  "Unable to preload CSS",
  // WebKitGTK, for a chunk that is gone: the app scheme answers a missing file with the entry page as text/html.
  "is not a valid JavaScript MIME type",
];
export const LAST_RELOAD_KEY = "staleChunkReloadAt";
export const RELOAD_GUARD_MS = 30_000;

// Indirection so that tests can watch reloads; jsdom's location cannot be replaced.
export const page = {
  reload: () => window.location.reload(),
};

export function isChunkLoadError(error: unknown): boolean {
  let current: unknown = error;
  for (let depth = 0; depth < MAX_CAUSE_DEPTH && current instanceof Error; depth++) {
    const message = current.message;
    if (CHUNK_LOAD_MESSAGES.some((m) => message.includes(m))) return true;
    current = current.cause;
  }
  return false;
}

/** Reloads the page unless it did so for a stale chunk less than 30 s ago; true when it reloaded. */
export function reloadForStaleChunk(): boolean {
  try {
    const storage = window.sessionStorage;
    const last = Number(storage.getItem(LAST_RELOAD_KEY));
    const now = Date.now();
    if (Number.isFinite(last) && last !== 0 && now - last < RELOAD_GUARD_MS) return false;
    storage.setItem(LAST_RELOAD_KEY, String(now));
  } catch {
    return false;
  }
  page.reload();
  return true;
}

const PromptView = styled.div`
  width: 100%;
  height: 100%;
  display: flex;
  align-items: center;
  justify-content: center;
`;

const PromptRow = styled.div`
  display: flex;
  flex-direction: row;
  align-items: center;
  gap: 4px;
`;

const PromptText = styled.span`
  ${({ theme }) => fonts.w5({ theme })};
`;

export function StaleVersionPrompt() {
  return (
    <PromptView>
      <PromptRow>
        <Icon type={IconTypeV2.Rocket} color={colors.charcoal} />
        <PromptText>A new version is available. Reload to continue.</PromptText>
        <ActionButton icon={IconTypeV2.Refresh} onClick={() => page.reload()}>
          Reload
        </ActionButton>
      </PromptRow>
    </PromptView>
  );
}

const ErrorBox = styled.pre`
  color: red;
  font-family: monospace;
  border: 1px solid red;
  padding: 8px;
  white-space: pre-wrap;
`;

const ToggleButton = styled.button`
  font-size: 12px;
  margin-left: 8px;
  background: none;
  border: 1px solid currentColor;
  border-radius: 4px;
  cursor: pointer;
`;

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "statusText" in error)
    return String((error as { statusText: unknown }).statusText);
  return String(error);
}

export function DefaultErrorView() {
  const error = useRouteError();
  const [shown, setShown] = useState(false);
  return (
    <div role="alert">
      <strong>Something went wrong!</strong>
      <ToggleButton type="button" onClick={() => setShown((s) => !s)}>
        {shown ? "Hide Error" : "Show Error"}
      </ToggleButton>
      {shown && <ErrorBox>{errorMessage(error)}</ErrorBox>}
    </div>
  );
}

export function withStaleChunkRecovery(Fallback: ComponentType = DefaultErrorView): ComponentType {
  function StaleChunkRecovery() {
    const error = useRouteError();
    const chunkError = isChunkLoadError(error);
    const [showPrompt, setShowPrompt] = useState(false);
    useEffect(() => {
      // Whether to prompt is known only from the reload attempt, a side effect that cannot run during render.
      // eslint-disable-next-line react-hooks/set-state-in-effect
      if (chunkError && !reloadForStaleChunk()) setShowPrompt(true);
    }, [chunkError]);
    if (!chunkError) return <Fallback />;
    return showPrompt ? <StaleVersionPrompt /> : null;
  }
  return StaleChunkRecovery;
}
