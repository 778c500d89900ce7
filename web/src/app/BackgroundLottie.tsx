import styled from "@emotion/styled";
import lottie from "lottie-web";
import { useEffect, useRef } from "react";
import { makeBackgroundAnimation } from "./background-animation";

const LottieContainer = styled.div`
  position: fixed;
  inset: 0;
  overflow: hidden;
  z-index: -1;
  pointer-events: none;
`;

export function BackgroundLottie() {
  const holder = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!holder.current) return;
    const animation = lottie.loadAnimation({
      container: holder.current,
      renderer: "svg",
      loop: true,
      autoplay: true,
      animationData: makeBackgroundAnimation(),
      rendererSettings: { preserveAspectRatio: "xMidYMid slice" },
    });
    return () => animation.destroy();
  }, []);
  return <LottieContainer ref={holder} aria-hidden="true" data-testid="background-lottie" />;
}
