import styled from "@emotion/styled";

export const ICON_FONT = "zevivizavovoru";

export enum IconTypeV1 {
  Checkmark = "o",
  Delete = "A",
  LinkOut = "D",
  Logout = "O",
}

export enum IconTypeV2 {
  Refresh = "U",
  Rocket = "\u00A9",
}

export enum IconSize {
  S8 = "8px",
  S12 = "12px",
  S14 = "14px",
  S16 = "16px",
  S18 = "18px",
  S20 = "20px",
  S24 = "24px",
  S28 = "28px",
  S32 = "32px",
  S36 = "36px",
  S40 = "40px",
  S48 = "48px",
  S64 = "64px",
  S96 = "96px",
  S104 = "104px",
  S128 = "128px",
  S256 = "256px",
}

interface GlyphProps {
  size: string;
  color?: string;
  disabled?: boolean;
}

const Glyph = styled("h4", { shouldForwardProp: (p) => !["size", "color", "disabled"].includes(p) })<GlyphProps>`
  font-family: ${ICON_FONT};
  font-size: ${(p) => p.size};
  line-height: ${(p) => p.size};
  color: ${(p) => p.color ?? "inherit"};
  font-style: normal;
  font-weight: 400;
  margin: 0;
  -webkit-font-smoothing: antialiased;
  opacity: ${(p) => (p.disabled ? 0.25 : 1)};
`;

export interface IconProps {
  size?: IconSize;
  color?: string;
  disabled?: boolean;
  onClick?: () => void;
  className?: string;
}

function iconV1(glyph: IconTypeV1, name: string) {
  const Component = ({ size = IconSize.S16, color, disabled, onClick, className }: IconProps) => (
    <Glyph
      aria-hidden="true"
      translate="no"
      className={`notranslate ${className ?? ""}`.trim()}
      data-icon={name}
      size={size}
      color={color}
      disabled={disabled}
      onClick={onClick}
    >
      {glyph}
    </Glyph>
  );
  Component.displayName = `Icons.${name}`;
  return Component;
}

export const Icons = {
  Checkmark: iconV1(IconTypeV1.Checkmark, "Checkmark"),
  Delete: iconV1(IconTypeV1.Delete, "Delete"),
  LinkOut: iconV1(IconTypeV1.LinkOut, "LinkOut"),
  Logout: iconV1(IconTypeV1.Logout, "Logout"),
};

const IconSpan = styled("span", { shouldForwardProp: (p) => !["size", "color"].includes(p) })<{
  size: string;
  color?: string;
}>`
  font-family: ${ICON_FONT};
  font-size: ${(p) => p.size};
  line-height: ${(p) => p.size};
  color: ${(p) => p.color ?? "inherit"};
  font-style: normal;
  font-weight: 400;
  -webkit-font-smoothing: antialiased;
  user-select: none;
`;

const iconSizes = { small: "16px", medium: "24px", large: "32px" } as const;

export function Icon({
  type,
  size = "small",
  color,
}: {
  type: IconTypeV2;
  size?: keyof typeof iconSizes | string;
  color?: string;
}) {
  const fontSize = size in iconSizes ? iconSizes[size as keyof typeof iconSizes] : size;
  return (
    <IconSpan
      aria-hidden="true"
      translate="no"
      className="notranslate"
      data-icon={IconTypeV2Name[type]}
      size={fontSize}
      color={color}
    >
      {type}
    </IconSpan>
  );
}

const IconTypeV2Name: Record<IconTypeV2, string> = {
  [IconTypeV2.Refresh]: "Refresh",
  [IconTypeV2.Rocket]: "Rocket",
};
