import styled from "@emotion/styled";
import { BackgroundLottie } from "../../app/BackgroundLottie";
import { Logo } from "../../app/Logo";
import { safeInvoke } from "../../shared/lib/invoke";
import { colors } from "../../shared/theme/colors";
import { Spacing, VerticalSpacing } from "../../shared/theme/spacing";
import { Headings, Paragraph } from "../../shared/theme/typography";
import { Button } from "../../shared/ui/Button";
import { FloatingModal, HorizontalStack, ScrollContainer, ScrollModal } from "../../shared/ui/containers";
import { Icons, IconSize } from "../../shared/ui/Icons";
import { Loader, StatusCircle } from "../../shared/ui/Loader";
import { LoginHelper } from "./LoginHelper";
import { useLogin } from "./useLogin";

const TopContainer = styled.div`
  width: 100%;
  height: 120px;
  border-bottom: 1px solid ${colors.platinum};
  display: flex;
  align-items: center;
  justify-content: center;
`;

const LoaderBox = styled.div`
  width: 80px;
  height: 80px;
  display: flex;
  align-items: center;
  justify-content: center;
`;

export function Loading() {
  return (
    <FloatingModal data-view="loading">
      <Logo />
      <TopContainer>
        <LoaderBox>
          <Loader size={32} innerColor={colors.white} outerColor={colors.steel} />
        </LoaderBox>
      </TopContainer>
    </FloatingModal>
  );
}

const ButtonContent = styled(HorizontalStack)`
  gap: 8px;
`;

export function Login() {
  const { showLoginHelper, loginAsync } = useLogin();
  return (
    <ScrollContainer data-view="login">
      <BackgroundLottie />
      <ScrollModal>
        <Logo />
        <VerticalSpacing size={Spacing.Quadruple} />
        <Headings.W1 align="center">Bravik Print Helper was successfully installed!</Headings.W1>
        <VerticalSpacing size={Spacing.Quadruple} />
        <Paragraph.W5Regular>
          Please log in to connect your Bravik account to start printing labels.
        </Paragraph.W5Regular>
        <VerticalSpacing size={Spacing.Quadruple} />
        <Button variant="primary">
          <ButtonContent onClick={() => void loginAsync()}>
            <Paragraph.W5Bold>Log in using browser</Paragraph.W5Bold>
            <Icons.LinkOut size={IconSize.S16} color={colors.slate} />
          </ButtonContent>
        </Button>
        <VerticalSpacing size={Spacing.Quadruple} />
        {showLoginHelper && <LoginHelper />}
      </ScrollModal>
    </ScrollContainer>
  );
}

const StatusColumn = styled.div`
  display: flex;
  flex-direction: column;
  align-items: center;
`;

function ConnectionStatus({ connected }: { connected: boolean }) {
  const Glyph = connected ? Icons.Checkmark : Icons.Delete;
  return (
    <StatusColumn>
      <StatusCircle
        size={32}
        color={connected ? colors.salesOrdersGreen : colors.error}
        data-status={connected ? "connected" : "not-connected"}
      >
        <Glyph size={IconSize.S32} color={colors.white} />
      </StatusCircle>
      <VerticalSpacing size={Spacing.Single} />
      <Paragraph.W4Black>Bravik Print Helper {connected ? "connected" : "not connected"}</Paragraph.W4Black>
    </StatusColumn>
  );
}

const FullWidthColumn = styled.div`
  width: 100%;
  display: flex;
  flex-direction: column;
`;

const HowToUse = styled(Paragraph.W6Regular)`
  font-weight: bold;
`;

const BulletRow = styled.div`
  width: 100%;
  display: flex;
  flex-direction: row;
  align-items: center;
`;

const BulletCircle = styled.div`
  width: 12px;
  height: 12px;
  flex-shrink: 0;
  box-sizing: border-box;
  border: 1px solid ${colors.darkGrey};
  border-radius: 6px;
  display: flex;
  align-items: center;
  justify-content: center;
`;

function BulletPoint({ text }: { text: string }) {
  return (
    <BulletRow>
      <BulletCircle>
        <Icons.Checkmark size={IconSize.S12} color={colors.darkGrey} />
      </BulletCircle>
      <div style={{ width: 8, flexShrink: 0 }} />
      <Paragraph.W5Regular>{text}</Paragraph.W5Regular>
    </BulletRow>
  );
}

const ActionRow = styled.div`
  display: flex;
  flex-direction: row;
  align-items: center;
  gap: 8px;
  cursor: pointer;
  &:hover {
    opacity: 0.75;
  }
`;

export function Home({ connected }: { connected: boolean }) {
  const { showLoginHelper, loginAsync } = useLogin();
  return (
    <FloatingModal data-view="home">
      <Logo />
      <TopContainer>
        <ConnectionStatus connected={connected} />
      </TopContainer>
      <FullWidthColumn>
        <VerticalSpacing size={Spacing.Double} />
        <HowToUse color={colors.lightGrey}>HOW TO USE</HowToUse>
        <VerticalSpacing size={Spacing.Single} />
        <BulletPoint text="Run Bravik Print Helper while printing labels" />
        <VerticalSpacing size={Spacing.Single} />
        <BulletPoint text="Keep this computer ON while printing labels from our desktop, web, or mobile app." />
        <VerticalSpacing size={Spacing.Single} />
        <BulletPoint text="Printers connected to this computer will be available when printing labels from any device." />
      </FullWidthColumn>
      <VerticalSpacing size={Spacing.Quadruple} />
      {connected ? (
        <ActionRow role="button" onClick={() => void safeLogout()}>
          <Icons.Logout size={IconSize.S16} color={colors.slate} />
          <Paragraph.W5Regular color={colors.slate}>Log out</Paragraph.W5Regular>
        </ActionRow>
      ) : (
        <>
          <ActionRow role="button" onClick={() => void loginAsync()}>
            <Icons.Logout size={IconSize.S16} color={colors.slate} />
            <Paragraph.W5Regular color={colors.slate}>Log in</Paragraph.W5Regular>
          </ActionRow>
          <VerticalSpacing size={Spacing.Double} />
          {showLoginHelper && <LoginHelper />}
        </>
      )}
    </FloatingModal>
  );
}

async function safeLogout() {
  try {
    await safeInvoke("logout");
  } catch {
    // The outcome arrives as the backend's next state.
  }
}
