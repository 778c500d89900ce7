import styled from "@emotion/styled";
import { useEffect, useState } from "react";
import { safeInvoke } from "../shared/lib/invoke";
import { colors } from "../shared/theme/colors";
import { fonts, Paragraph } from "../shared/theme/typography";
import { Button } from "../shared/ui/Button";
import { VerticalStack } from "../shared/ui/containers";

interface ClientSettings {
  derozOzazeApiUrl?: string | null;
  authenticationApiUri?: string | null;
  updateEndpointUri?: string | null;
}

export function isValidHttpUrl(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

function rejectionText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error) ?? String(error);
}

const Column = styled.div`
  padding: 16px;
`;

const Text = styled(Paragraph.W5Regular)`
  @media (prefers-color-scheme: dark) {
    color: ${colors.offWhite};
  }
`;

const Label = styled.label`
  ${({ theme }) => fonts.w5({ theme, color: colors.charcoal })};
  @media (prefers-color-scheme: dark) {
    color: ${colors.offWhite};
  }
`;

const ErrorText = styled(Paragraph.W5Regular)`
  color: ${colors.error};
`;

const Input = styled.input`
  width: 100%;
  box-sizing: border-box;
  height: 26px;
  border-radius: 4px;
  padding: 0 8px;
  border: 1px solid transparent;
  background-color: ${colors.white};
  font-family: ${({ theme }) => theme.fonts.text};
  font-size: 14px;
  font-weight: 400;
  color: ${colors.charcoal};
  line-height: 26px;
  text-overflow: ellipsis;
  cursor: text;
  &:focus {
    outline: none;
    border: 1px solid ${colors.steel};
    background-color: ${colors.white};
  }
  &::placeholder {
    opacity: 0.25;
  }
  &:focus::placeholder {
    opacity: 0;
  }
  @media (prefers-color-scheme: dark) {
    background-color: ${colors.black};
    color: ${colors.offWhite};
    &:focus {
      background-color: ${colors.black};
    }
  }
`;

function Field({ label, value, onChange }: { label: string; value: string; onChange: (text: string) => void }) {
  const id = `field-${label.replace(/\s+/g, "-").toLowerCase()}`;
  return (
    <VerticalStack gap="8px">
      <Label htmlFor={id}>{label}</Label>
      <Input
        id={id}
        type="text"
        autoComplete="off"
        placeholder={label}
        title={value}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </VerticalStack>
  );
}

export function DevelopmentMenuPage() {
  const [authenticationApiUri, setAuthenticationApiUri] = useState("");
  const [derozOzazeApiUrl, setDerozOzazeApiUrl] = useState("");
  const [updateEndpointUri, setUpdateEndpointUri] = useState("");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");

  useEffect(() => {
    safeInvoke<ClientSettings | null>("get_current_client_settings").then(
      (settings) => {
        setAuthenticationApiUri(settings?.authenticationApiUri ?? "");
        setDerozOzazeApiUrl(settings?.derozOzazeApiUrl ?? "");
        setUpdateEndpointUri(settings?.updateEndpointUri ?? "");
      },
      () => {},
    );
  }, []);

  const save = () => {
    setError("");
    const fields = [
      { label: "Authentication Url", text: authenticationApiUri },
      { label: "API Uri", text: derozOzazeApiUrl },
      { label: "Updater Uri", text: updateEndpointUri },
    ];
    const failing = fields.filter((f) => f.text !== "" && !isValidHttpUrl(f.text)).map((f) => f.label);
    if (failing.length > 0) {
      setError(`Not a valid http(s) URL: ${failing.join(", ")}`);
      return;
    }
    setStatus("Saving — Bravik Print Helper will restart...");
    const args: Record<string, string> = {};
    if (authenticationApiUri !== "") args.authenticationApiUri = authenticationApiUri;
    if (updateEndpointUri !== "") args.updateEndpointUri = updateEndpointUri;
    if (derozOzazeApiUrl !== "") args.derozOzazeApiUrl = derozOzazeApiUrl;
    safeInvoke("set_current_client_settings", args).catch((e: unknown) => {
      setStatus("");
      setError(`Failed to save settings: ${rejectionText(e)}`);
    });
  };

  const reset = () => {
    setError("");
    setStatus("Resetting — Bravik Print Helper will restart...");
    safeInvoke("reset_current_client_settings").catch((e: unknown) => {
      setStatus("");
      setError(`Failed to reset settings: ${rejectionText(e)}`);
    });
  };

  return (
    <Column>
      <VerticalStack gap="16px">
        <Field label="Authentication Url" value={authenticationApiUri} onChange={setAuthenticationApiUri} />
        <Field label="API Uri" value={derozOzazeApiUrl} onChange={setDerozOzazeApiUrl} />
        <Field label="Updater Uri" value={updateEndpointUri} onChange={setUpdateEndpointUri} />
        <Button variant="primary" onClick={save}>
          Update
        </Button>
        <Button variant="destructive" onClick={reset}>
          Reset
        </Button>
        {status !== "" && <Text color={colors.charcoal}>{status}</Text>}
        {error !== "" && <ErrorText role="alert">{error}</ErrorText>}
      </VerticalStack>
    </Column>
  );
}
