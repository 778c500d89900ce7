import { keyframes } from "@emotion/react";
import styled from "@emotion/styled";
import { colors } from "../theme/colors";
import { Icons, IconSize } from "./Icons";

const turn = keyframes`
  from { transform: rotate(45deg); }
  to { transform: rotate(405deg); }
`;

const Box = styled.div<{ size: number }>`
  position: relative;
  width: ${(p) => p.size}px;
  height: ${(p) => p.size}px;
  display: flex;
  align-items: center;
  justify-content: center;
`;

const Outer = styled.div<{ size: number; color: string }>`
  position: absolute;
  width: ${(p) => p.size}px;
  height: ${(p) => p.size}px;
  border-radius: 50%;
  overflow: hidden;
  background-color: ${(p) => p.color};
  transition: background-color 200ms;
`;

const Sweep = styled.div<{ size: number; color: string }>`
  position: absolute;
  left: 0;
  top: 0;
  width: ${(p) => p.size / 2}px;
  height: ${(p) => p.size / 2}px;
  background-color: ${(p) => p.color};
  transform-origin: 100% 100%;
  animation: ${turn} 1.5s cubic-bezier(0.5, 0, 0.1, 1) infinite;
  transition: background-color 200ms;
`;

const Inner = styled.div<{ size: number; color: string }>`
  position: absolute;
  width: ${(p) => (p.size * 2) / 3}px;
  height: ${(p) => (p.size * 2) / 3}px;
  border-radius: 50%;
  background-color: ${(p) => p.color};
  transition: background-color 200ms;
`;

export const StatusCircle = styled.div<{ size: number; color: string }>`
  width: ${(p) => p.size}px;
  height: ${(p) => p.size}px;
  border-radius: ${(p) => p.size / 2}px;
  background-color: ${(p) => p.color};
  display: flex;
  align-items: center;
  justify-content: center;
`;

const Message = styled.p`
  color: ${colors.steel};
  margin: 4px 0 0;
`;

export interface LoaderProps {
  size?: number;
  outerColor?: string;
  innerColor?: string;
  loaderColor?: string;
  status?: "loading" | "success" | "error";
  message?: string;
}

export function Loader({
  size = 30,
  outerColor = colors.platinum,
  innerColor = colors.white,
  loaderColor = colors.steel,
  status = "loading",
  message,
}: LoaderProps) {
  let body;
  if (status === "success" || status === "error") {
    const Glyph = status === "success" ? Icons.Checkmark : Icons.Delete;
    body = (
      <StatusCircle size={size} color={status === "success" ? colors.salesOrdersGreen : colors.error}>
        <Glyph size={`${size}px` as IconSize} color={colors.white} />
      </StatusCircle>
    );
  } else {
    body = (
      <Box size={size} role="progressbar" aria-busy="true">
        <Outer size={size} color={outerColor}>
          <Sweep size={size} color={loaderColor} />
        </Outer>
        <Inner size={size} color={innerColor} />
      </Box>
    );
  }
  return (
    <div>
      {body}
      {message && <Message>{message}</Message>}
    </div>
  );
}
