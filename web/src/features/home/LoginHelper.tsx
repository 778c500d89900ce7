import styled from "@emotion/styled";
import { useCallback, useEffect, useState } from "react";
import { safeInvoke } from "../../shared/lib/invoke";
import { colors } from "../../shared/theme/colors";
import { Paragraph } from "../../shared/theme/typography";
import { Icons, IconSize } from "../../shared/ui/Icons";
import { Spacing, VerticalSpacing } from "../../shared/theme/spacing";

const Clickable = styled(Paragraph.W5Regular)`
  cursor: pointer;
`;

const Box = styled.div`
  position: relative;
  display: flex;
  flex-direction: column;
  align-items: center;
  padding: 16px;
  width: 380px;
  box-sizing: border-box;
  border-radius: 6px;
  background-color: ${colors.offWhite};
`;

const Close = styled.div`
  position: absolute;
  top: 4px;
  right: 4px;
  cursor: pointer;
`;

const Prompt = styled(Paragraph.W4Black)`
  font-size: 14px;
  width: 95%;
`;

const LoginURL = styled.a`
  display: block;
  width: 95%;
  max-height: 96px;
  overflow-y: auto;
  word-break: break-word;
  overflow-wrap: anywhere;
  font-size: 10px;
`;

export function LoginHelper({ getLinkOnLoad = false }: { getLinkOnLoad?: boolean }) {
  const [url, setUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const fetchUrl = useCallback(async () => {
    try {
      const answer = await safeInvoke<string>("get_login_url");
      if (typeof answer === "string" && answer !== "") {
        setCopied(false);
        setUrl(answer);
      }
    } catch {
      setCopied(false);
      setUrl(null);
    }
  }, []);

  useEffect(() => {
    // fetchUrl sets state only after awaiting the shell; the rule does not see past the await.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    if (getLinkOnLoad) void fetchUrl();
    // Only once, when the helper is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!url) {
    return (
      <Clickable color={colors.steel} onClick={() => void fetchUrl()}>
        Having trouble logging in?
      </Clickable>
    );
  }

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
      setCopied(true);
    } catch {
      // Nothing changes: the link stays there to copy by hand.
    }
  };

  return (
    <Box data-testid="login-helper-box">
      <Close
        role="button"
        aria-label="Close"
        onClick={() => {
          setUrl(null);
          setCopied(false);
        }}
      >
        <Icons.Delete size={IconSize.S16} color={colors.charcoal} />
      </Close>
      <Prompt color={colors.darkGrey}>Unable to login? Paste the link below into your browser</Prompt>
      <VerticalSpacing size={Spacing.Double} />
      <LoginURL href={url} onClick={(e) => e.preventDefault()}>
        {url}
      </LoginURL>
      <VerticalSpacing size={Spacing.Single} />
      <Clickable color={colors.steel} onClick={() => void copy()}>
        {copied ? "Copied!" : "Copy link"}
      </Clickable>
    </Box>
  );
}
