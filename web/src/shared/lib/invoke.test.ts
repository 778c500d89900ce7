import { describe, expect, it, vi } from "vitest";
import { FakeShell } from "../../test/fake-shell";
import { getVersion, listen, safeInvoke, type ChannelReply } from "./invoke";

describe("safeInvoke", () => {
  it("posts the command and its arguments as one JSON text and resolves with the value", async () => {
    const postMessage = vi.fn<(text: string) => Promise<ChannelReply>>(async () => ({
      ok: true,
      value: { loggedIn: true },
    }));
    window.webkit = { messageHandlers: { ipc: { postMessage } } };

    await expect(safeInvoke("get_auth_state")).resolves.toEqual({ loggedIn: true });
    await safeInvoke("set_current_client_settings", { derozOzazeApiUrl: "https://a.example" });

    expect(postMessage.mock.calls.map(([text]) => JSON.parse(text))).toEqual([
      { cmd: "get_auth_state", payload: {} },
      { cmd: "set_current_client_settings", payload: { derozOzazeApiUrl: "https://a.example" } },
    ]);
  });

  it("passes a rejection on unchanged", async () => {
    new FakeShell().reject("login", "Unauthorized");
    await expect(safeInvoke("login")).rejects.toBe("Unauthorized");
  });

  it("rejects when the web view offers no channel", async () => {
    await expect(safeInvoke("login")).rejects.toThrow("not available");
  });

  it("reads the version through plugin:app|version", async () => {
    const shell = new FakeShell().on("plugin:app|version", "3.11.22005");
    await expect(getVersion()).resolves.toBe("3.11.22005");
    expect(shell.commandNames()).toEqual(["plugin:app|version"]);
  });
});

describe("listen", () => {
  it("delivers only its own events and ends the subscription with its id", async () => {
    const shell = new FakeShell();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen("tauri_ipc_event", first);
    await listen("tauri_update_event", second);
    expect(shell.callsOf("plugin:event|listen").map((c) => c.payload)).toEqual([
      { event: "tauri_ipc_event" },
      { event: "tauri_update_event" },
    ]);

    await shell.emit("tauri_ipc_event", "LoggedIn");
    // Same event name, another listener's id: not ours.
    window.dispatchEvent(new CustomEvent("app-event", { detail: { event: "tauri_ipc_event", id: 99, payload: "X" } }));
    expect(first).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledWith({ event: "tauri_ipc_event", id: 1, payload: "LoggedIn" });
    expect(second).not.toHaveBeenCalled();

    await stopFirst();
    expect(shell.callsOf("plugin:event|unlisten").map((c) => c.payload)).toEqual([
      { event: "tauri_ipc_event", eventId: 1 },
    ]);
    window.dispatchEvent(new CustomEvent("app-event", { detail: { event: "tauri_ipc_event", id: 1, payload: "Z" } }));
    expect(first).toHaveBeenCalledTimes(1);
  });
});
