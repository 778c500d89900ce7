import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred, FakeShell } from "../test/fake-shell";
import { renderWithTheme } from "../test/render";
import { DevelopmentMenuPage, isValidHttpUrl } from "./development-menu";

const SAVING = "Saving \u2014 Bravik Print Helper will restart...";
const RESETTING = "Resetting \u2014 Bravik Print Helper will restart...";

function field(label: string) {
  return screen.getByPlaceholderText(label) as HTMLInputElement;
}

function type(label: string, text: string) {
  fireEvent.change(field(label), { target: { value: text } });
}

async function shown(shell: FakeShell) {
  renderWithTheme(<DevelopmentMenuPage />);
  await waitFor(() => expect(shell.callsOf("get_current_client_settings")).toHaveLength(1));
}

// The shell restarts on success, so a successful call never answers.
const never = () => new Promise(() => {});

describe("isValidHttpUrl", () => {
  it.each([
    ["https://api.example.com/v1", true],
    ["http://localhost:5000", true],
    ["  https://padded.example  ", true],
    ["ftp://files.example", false],
    ["api.example.com", false],
    ["", false],
    ["https://", false],
    ["javascript:alert(1)", false],
  ])("%s -> %s", (text, valid) => {
    expect(isValidHttpUrl(text)).toBe(valid);
  });
});

describe("DevelopmentMenuPage", () => {
  it("shows the three addresses in order, null and missing as empty", async () => {
    const shell = new FakeShell().on("get_current_client_settings", {
      derozOzazeApiUrl: "https://api.example",
      authenticationApiUri: null,
    });
    await shown(shell);
    await waitFor(() => expect(field("API Uri").value).toBe("https://api.example"));
    expect(field("Authentication Url").value).toBe("");
    expect(field("Updater Uri").value).toBe("");
    expect(screen.getAllByRole("textbox").map((i) => i.getAttribute("placeholder"))).toEqual([
      "Authentication Url",
      "API Uri",
      "Updater Uri",
    ]);
    expect(field("API Uri").title).toBe("https://api.example");
  });

  it("lets a late answer overwrite what was typed", async () => {
    const answer = deferred<unknown>();
    const shell = new FakeShell().on("get_current_client_settings", () => answer.promise);
    await shown(shell);
    type("Updater Uri", "https://typed.example");
    answer.resolve({ updateEndpointUri: "https://stored.example" });
    await waitFor(() => expect(field("Updater Uri").value).toBe("https://stored.example"));
  });

  it("keeps the fields empty when reading rejects", async () => {
    const shell = new FakeShell().reject("get_current_client_settings", "broken");
    await shown(shell);
    expect(field("API Uri").value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("names every failing field, in order, and sends nothing", async () => {
    const shell = new FakeShell().on("get_current_client_settings", {}).on("set_current_client_settings", never);
    await shown(shell);
    type("Authentication Url", "https://auth.example");
    type("API Uri", "ftp://api.example");
    type("Updater Uri", "updates.example");
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    expect(screen.getByRole("alert").textContent).toBe("Not a valid http(s) URL: API Uri, Updater Uri");
    expect(shell.callsOf("set_current_client_settings")).toHaveLength(0);
    expect(screen.queryByText(SAVING)).toBeNull();
  });

  it("saves the texts as typed, leaving empty ones out", async () => {
    const shell = new FakeShell().on("get_current_client_settings", {}).on("set_current_client_settings", never);
    await shown(shell);
    type("API Uri", "  https://api.example  ");
    type("Updater Uri", "https://updates.example/update.json");
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    expect(screen.getByText(SAVING)).toBeTruthy();
    await waitFor(() =>
      expect(shell.callsOf("set_current_client_settings").map((c) => c.payload)).toEqual([
        { updateEndpointUri: "https://updates.example/update.json", derozOzazeApiUrl: "  https://api.example  " },
      ]),
    );
  });

  it("saves with no arguments when every field is empty", async () => {
    const shell = new FakeShell().on("get_current_client_settings", {}).on("set_current_client_settings", never);
    await shown(shell);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    expect(screen.queryByRole("alert")).toBeNull();
    await waitFor(() => expect(shell.callsOf("set_current_client_settings").map((c) => c.payload)).toEqual([{}]));
  });

  it("reports a failed save, then a validation error with the status gone", async () => {
    const shell = new FakeShell()
      .on("get_current_client_settings", {})
      .reject("set_current_client_settings", "failed to write /cfg/appsettings.Debug.json: No space left on device");
    await shown(shell);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Failed to save settings: failed to write /cfg/appsettings.Debug.json: No space left on device",
    );
    expect(screen.queryByText(SAVING)).toBeNull();

    type("Authentication Url", "not a url");
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    expect(screen.getByRole("alert").textContent).toBe("Not a valid http(s) URL: Authentication Url");
    expect(screen.queryByText(SAVING)).toBeNull();
  });

  it("resets without any check and reports a failed reset", async () => {
    const shell = new FakeShell()
      .on("get_current_client_settings", {})
      .reject("reset_current_client_settings", "failed to delete /cfg/appsettings.Debug.json: Permission denied");
    await shown(shell);
    type("API Uri", "nonsense");
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(screen.getByText(RESETTING)).toBeTruthy();
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Failed to reset settings: failed to delete /cfg/appsettings.Debug.json: Permission denied",
    );
    expect(screen.queryByText(RESETTING)).toBeNull();
    expect(shell.callsOf("reset_current_client_settings").map((c) => c.payload)).toEqual([{}]);
  });

  it("shows the resetting text while the restart is on its way", async () => {
    const shell = new FakeShell().on("get_current_client_settings", {}).on("reset_current_client_settings", never);
    await shown(shell);
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(screen.getByText(RESETTING)).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("reset_current_client_settings")).toHaveLength(1));
  });
});
