import { BackgroundLottie } from "../app/BackgroundLottie";
import { Logo } from "../app/Logo";
import { LoginHelper } from "../features/home/LoginHelper";
import { Headings } from "../shared/theme/typography";
import { ScrollContainer, ScrollModal, VerticalStack } from "../shared/ui/containers";

export function FailedAutoLoginPage() {
  return (
    <ScrollContainer>
      <BackgroundLottie />
      <ScrollModal minHeight="420px">
        <Logo />
        <VerticalStack gap="64px" alignX="center">
          <Headings.W1 align="center">Bravik Print Helper</Headings.W1>
          <LoginHelper getLinkOnLoad />
        </VerticalStack>
      </ScrollModal>
    </ScrollContainer>
  );
}
