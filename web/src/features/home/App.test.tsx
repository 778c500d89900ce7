import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { deferred, FakeShell } from "../../test/fake-shell";
import { renderWithTheme } from "../../test/render";
import { App } from "./App";

const WELCOME = "Bravik Print Helper was successfully installed!";
const CONNECTED = "Bravik Print Helper connected";
const NOT_CONNECTED = "Bravik Print Helper not connected";

function shellAnswering(auth: unknown) {
  return new FakeShell().on("get_auth_state", auth).on("plugin:app|version", "3.11.22005");
}

async function settled(shell: FakeShell) {
  await waitFor(() => expect(shell.callsOf("get_auth_state").length).toBeGreaterThan(0));
  await waitFor(() => expect(screen.queryByRole("progressbar")).toBeNull());
}

describe("App", () => {
  it.each([
    ["first run", { loggedIn: false, isInitialLogin: true }, WELCOME],
    ["first run while signed in", { loggedIn: true, isInitialLogin: true }, WELCOME],
    ["connected", { loggedIn: true, isInitialLogin: false }, CONNECTED],
    ["not connected", { loggedIn: false, isInitialLogin: false }, NOT_CONNECTED],
    ["an answer without its keys", {}, NOT_CONNECTED],
    ["a null answer", null, NOT_CONNECTED],
  ])("shows the right view for %s", async (_name, auth, text) => {
    const shell = shellAnswering(auth);
    renderWithTheme(<App />);
    expect(await screen.findByText(text)).toBeTruthy();
    for (const other of [WELCOME, CONNECTED, NOT_CONNECTED].filter((t) => t !== text))
      expect(screen.queryByText(other)).toBeNull();
    await settled(shell);
  });

  it("shows the loader until the first reading arrives, and asks in order", async () => {
    const reading = deferred<unknown>();
    const shell = new FakeShell().on("get_auth_state", () => reading.promise).on("plugin:app|version", "3.11.22005");
    renderWithTheme(<App />);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    await waitFor(() =>
      expect(shell.commandNames()).toEqual(["plugin:event|listen", "get_auth_state", "plugin:app|version"]),
    );
    expect(await screen.findByText("v3.11.22005")).toBeTruthy();
    expect(screen.getByRole("progressbar")).toBeTruthy();
    reading.resolve({ loggedIn: true, isInitialLogin: false });
    expect(await screen.findByText(CONNECTED)).toBeTruthy();
  });

  it('labels the version "v" alone when the version call rejects', async () => {
    shellAnswering({ loggedIn: true, isInitialLogin: false }).reject("plugin:app|version", "no version");
    renderWithTheme(<App />);
    await screen.findByText(CONNECTED);
    expect(screen.getByText("v")).toBeTruthy();
  });

  it("goes from the welcome to the connected card when the backend reports LoggedIn", async () => {
    let markerCreated = false;
    const shell = new FakeShell()
      .on("get_auth_state", () => ({ loggedIn: markerCreated, isInitialLogin: !markerCreated }))
      .on("maybe_handle_first_login", () => {
        markerCreated = true;
        return null;
      })
      .on("plugin:app|version", "3.11.22005");
    renderWithTheme(<App />);
    await screen.findByText(WELCOME);

    await shell.emit("tauri_ipc_event", "LoggedIn");
    expect(await screen.findByText(CONNECTED)).toBeTruthy();
    expect(shell.commandNames().slice(3)).toEqual(["maybe_handle_first_login", "get_auth_state"]);
  });

  it("reads again on LoggedOut and ignores Offline and CheckForUpdate", async () => {
    let loggedIn = true;
    const shell = new FakeShell()
      .on("get_auth_state", () => ({ loggedIn, isInitialLogin: false }))
      .on("plugin:app|version", "3.11.22005");
    renderWithTheme(<App />);
    await screen.findByText(CONNECTED);
    const before = shell.calls.length;

    loggedIn = false;
    await shell.emit("tauri_ipc_event", "Offline");
    await shell.emit("tauri_ipc_event", "CheckForUpdate");
    expect(shell.calls.length).toBe(before);
    expect(screen.getByText(CONNECTED)).toBeTruthy();

    await shell.emit("tauri_ipc_event", "LoggedOut");
    expect(await screen.findByText(NOT_CONNECTED)).toBeTruthy();
    expect(shell.commandNames().slice(before)).toEqual(["get_auth_state"]);
  });

  it("stays on the loader after a rejected first reading until an event brings one", async () => {
    let fail = true;
    const shell = new FakeShell()
      .on("get_auth_state", () => {
        if (fail) throw "backend gone";
        return { loggedIn: false, isInitialLogin: false };
      })
      .on("plugin:app|version", "3.11.22005");
    renderWithTheme(<App />);
    await waitFor(() => expect(shell.callsOf("get_auth_state")).toHaveLength(1));
    await screen.findByText("v3.11.22005");
    expect(screen.getByRole("progressbar")).toBeTruthy();

    fail = false;
    await shell.emit("tauri_ipc_event", "LoggedOut");
    expect(await screen.findByText(NOT_CONNECTED)).toBeTruthy();
  });

  it("reads nothing more when maybe_handle_first_login rejects", async () => {
    const shell = shellAnswering({ loggedIn: false, isInitialLogin: true }).reject(
      "maybe_handle_first_login",
      "disk full",
    );
    renderWithTheme(<App />);
    await screen.findByText(WELCOME);
    await shell.emit("tauri_ipc_event", "LoggedIn");
    await waitFor(() => expect(shell.callsOf("maybe_handle_first_login")).toHaveLength(1));
    expect(shell.callsOf("get_auth_state")).toHaveLength(1);
  });

  it("repeats the reading on LoggedIn while the card already shows", async () => {
    const shell = shellAnswering({ loggedIn: true, isInitialLogin: false }).on("maybe_handle_first_login", null);
    renderWithTheme(<App />);
    await screen.findByText(CONNECTED);
    await shell.emit("tauri_ipc_event", "LoggedIn");
    await waitFor(() => expect(shell.callsOf("get_auth_state")).toHaveLength(2));
    expect(screen.getByText(CONNECTED)).toBeTruthy();
  });

  it("ends its subscription when it goes", async () => {
    const shell = shellAnswering({ loggedIn: true, isInitialLogin: false });
    const { unmount } = renderWithTheme(<App />);
    await screen.findByText(CONNECTED);
    unmount();
    await waitFor(() =>
      expect(shell.callsOf("plugin:event|unlisten").map((c) => c.payload)).toEqual([
        { event: "tauri_ipc_event", eventId: 1 },
      ]),
    );
    expect(shell.listeners).toHaveLength(0);
  });

  it("signs in from the welcome view, shows the help link and ignores a rejection", async () => {
    const shell = shellAnswering({ loggedIn: false, isInitialLogin: true }).reject("login", "Unauthorized");
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByText("Log in using browser"));
    expect(await screen.findByText("Having trouble logging in?")).toBeTruthy();
    await userEvent.click(screen.getByText("Log in using browser"));
    await waitFor(() => expect(shell.callsOf("login")).toHaveLength(2));
  });

  it("offers Log in when not connected and Log out when connected", async () => {
    const shell = shellAnswering({ loggedIn: false, isInitialLogin: false })
      .on("login", "Success")
      .reject("logout", "x");
    renderWithTheme(<App />);
    expect(screen.queryByText("Having trouble logging in?")).toBeNull();
    await userEvent.click(await screen.findByText("Log in"));
    expect(await screen.findByText("Having trouble logging in?")).toBeTruthy();
    expect(shell.callsOf("login")).toHaveLength(1);

    shell.on("get_auth_state", { loggedIn: true, isInitialLogin: false });
    await shell.emit("tauri_ipc_event", "LoggedOut");
    await userEvent.click(await screen.findByText("Log out"));
    await waitFor(() => expect(shell.callsOf("logout")).toHaveLength(1));
    expect(screen.getByText(CONNECTED)).toBeTruthy();
  });
});
