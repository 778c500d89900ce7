import styled from "@emotion/styled";

export const ModalBase = styled.div`
  background-color: #ffffff;
  display: flex;
  flex-direction: column;
  padding: 32px;
  box-sizing: border-box;
  box-shadow: 0 4px 24px 0 rgba(0, 0, 0, 0.1);
`;

export const FloatingModal = styled(ModalBase)<{ minHeight?: string }>`
  width: 512px;
  min-height: ${(p) => p.minHeight ?? "466px"};
  align-items: center;
  margin: 32px 0;
  flex-shrink: 0;
  position: relative;
  z-index: 1;
`;

export const ScrollModal = styled(FloatingModal)`
  padding: 32px 40px;
`;

export const ScrollContainer = styled.div`
  display: flex;
  flex-direction: column;
  width: 100%;
  height: 100%;
  align-items: center;
  justify-content: flex-start;
  overflow-y: auto;
`;

type Align = "flex-start" | "center" | "flex-end" | "stretch" | "space-between";

export const VerticalStack = styled.div<{ gap?: string; alignX?: Align; alignY?: Align; fullWidth?: boolean }>`
  display: flex;
  flex-direction: column;
  gap: ${(p) => p.gap ?? "0"};
  align-items: ${(p) => p.alignX ?? "stretch"};
  justify-content: ${(p) => p.alignY ?? "flex-start"};
  ${(p) => (p.fullWidth ? "width: 100%;" : "")}
`;

export const HorizontalStack = styled.div<{ gap?: string; alignY?: Align }>`
  display: flex;
  flex-direction: row;
  gap: ${(p) => p.gap ?? "0"};
  align-items: ${(p) => p.alignY ?? "center"};
`;
