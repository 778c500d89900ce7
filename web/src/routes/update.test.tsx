import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeShell } from "../test/fake-shell";
import { renderWithTheme } from "../test/render";
import { DEFAULT_CHANGES, UpdatePage } from "./update";

const OFFER = "There’s a new update available!";
const FAILED = "There was an error while updating!";
const DONE = "Bravik Print Helper is now up to date!";

function updateShell() {
  return new FakeShell().on("plugin:updater|check", null).on("start_update", null);
}

async function shown(shell: FakeShell) {
  renderWithTheme(<UpdatePage />);
  await waitFor(() => expect(shell.listeners.map((l) => l.event)).toEqual(["tauri_update_event"]));
  await waitFor(() => expect(shell.callsOf("plugin:updater|check")).toHaveLength(1));
}

function footerButtons() {
  return within(screen.getByRole("toolbar"))
    .queryAllByRole("button")
    .map((b) => b.textContent);
}

describe("UpdatePage", () => {
  it("subscribes, then checks, and offers the update with the default change text", async () => {
    const shell = updateShell();
    await shown(shell);
    expect(shell.commandNames()).toEqual(["plugin:event|listen", "plugin:updater|check"]);
    expect(screen.getByText(OFFER)).toBeTruthy();
    expect(screen.getByText("Would you like to update now?")).toBeTruthy();
    expect(screen.getByText(DEFAULT_CHANGES)).toBeTruthy();
    expect(footerButtons()).toEqual(["Cancel", "Update"]);
  });

  it.each([
    ["release notes", { version: "3.12.0", body: "Faster printing" }, "Faster printing"],
    ["empty notes", { version: "3.12.0", body: "" }, DEFAULT_CHANGES],
    ["no release", null, DEFAULT_CHANGES],
  ])("lists the changes for %s", async (_name, release, text) => {
    const shell = updateShell().on("plugin:updater|check", release);
    await shown(shell);
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it("keeps the default text when the check rejects", async () => {
    const shell = updateShell().reject("plugin:updater|check", "network");
    await shown(shell);
    expect(screen.getByText(DEFAULT_CHANGES)).toBeTruthy();
  });

  // Flags reached by presses and outcome events -> card heading and footer buttons.
  it.each([
    ["Update pressed", ["press:Update"], "Updating...", []],
    ["Error", ["press:Update", "Error"], FAILED, ["Cancel", "Try again?"]],
    ["Success", ["press:Update", "Success"], DONE, ["Close"]],
    ["Error then Try again?", ["press:Update", "Error", "press:Try again?"], FAILED, ["Cancel", "Try again?"]],
    ["Error, retry, Error", ["press:Update", "Error", "press:Try again?", "Error"], FAILED, ["Cancel", "Try again?"]],
    ["Success after an Error", ["press:Update", "Error", "press:Try again?", "Success"], DONE, ["Close"]],
    ["an outcome before any press", ["Error"], FAILED, ["Cancel", "Try again?"]],
    ["Success before any press", ["Success"], DONE, ["Close"]],
    ["an unknown outcome", ["Pending"], OFFER, ["Cancel", "Update"]],
  ])("after %s", async (_name, steps, heading, buttons) => {
    const shell = updateShell();
    await shown(shell);
    let presses = 0;
    for (const step of steps) {
      if (step.startsWith("press:")) {
        fireEvent.click(screen.getByRole("button", { name: step.slice(6) }));
        presses++;
      } else {
        await shell.emit("tauri_update_event", step);
      }
    }
    expect(screen.getByText(heading)).toBeTruthy();
    expect(footerButtons()).toEqual(buttons);
    if (heading === DONE) expect(screen.getByText("You are ready to begin printing labels.")).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("start_update")).toHaveLength(presses));
  });

  it("asks the shell to close its own window on Cancel and to restart on Close", async () => {
    window.__WINDOW_LABEL__ = "update";
    const shell = updateShell().reject("plugin:window|close", "refused").reject("plugin:process|restart", "refused");
    await shown(shell);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() =>
      expect(shell.callsOf("plugin:window|close").map((c) => c.payload)).toEqual([{ label: "update" }]),
    );

    await shell.emit("tauri_update_event", "Success");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(shell.callsOf("plugin:process|restart")).toHaveLength(1));
    // Rejections change nothing on the page.
    expect(screen.getByText(DONE)).toBeTruthy();
    delete window.__WINDOW_LABEL__;
  });

  it("ignores a rejected start_update", async () => {
    const shell = updateShell().reject("start_update", "busy");
    await shown(shell);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await waitFor(() => expect(shell.callsOf("start_update")).toHaveLength(1));
    expect(screen.getByText("Updating...")).toBeTruthy();
  });
});
