import styled from "@emotion/styled";
import { useEffect, useState } from "react";
import { BackgroundLottie } from "../app/BackgroundLottie";
import { listen, safeInvoke, type UnlistenFn } from "../shared/lib/invoke";
import { colors } from "../shared/theme/colors";
import { Spacing, VerticalSpacing } from "../shared/theme/spacing";
import { Headings, Paragraph } from "../shared/theme/typography";
import { Button } from "../shared/ui/Button";
import { ModalBase } from "../shared/ui/containers";
import { Icons, IconSize } from "../shared/ui/Icons";
import { StatusCircle } from "../shared/ui/Loader";

export type UpdateOutcome = "Success" | "Error";

export const DEFAULT_CHANGES = "General improvements and bug fixes";

interface Release {
  version?: string;
  currentVersion?: string;
  date?: string;
  body?: string | null;
}

const Page = styled.div`
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
  position: relative;
  width: 100%;
  height: 100%;
`;

const Card = styled(ModalBase)`
  position: absolute;
  top: 32px;
  left: 32px;
  right: 32px;
  align-items: center;
`;

const NarrowCard = styled(ModalBase)`
  position: absolute;
  top: 32px;
  left: 50%;
  transform: translateX(-50%);
  max-width: calc(100% - 64px);
`;

const Column = styled.div`
  display: flex;
  flex-direction: column;
  align-items: center;
`;

const Heading = styled(Headings.W1)`
  width: 505px;
  text-align: center;
`;

const Changes = styled.div`
  width: 505px;
`;

const List = styled.ul`
  margin: 0;
  li {
    font-size: 14px;
    font-weight: 400;
  }
`;

const Footer = styled.div`
  position: fixed;
  bottom: 0;
  left: 0;
  width: 100%;
  height: 88px;
  box-sizing: border-box;
  background-color: #ffffff;
  padding: 0 24px;
  display: flex;
  flex-direction: row;
  justify-content: flex-end;
  align-items: center;
`;

const Gap = styled.div`
  width: 16px;
`;

export function UpdatePage() {
  const [changes, setChanges] = useState(DEFAULT_CHANGES);
  const [updating, setUpdating] = useState(false);
  const [failed, setFailed] = useState(false);
  const [succeeded, setSucceeded] = useState(false);

  useEffect(() => {
    let shown = true;
    let unlisten: UnlistenFn | undefined;
    listen<UpdateOutcome>("tauri_update_event", ({ payload }) => {
      if (payload === "Error") {
        setUpdating(false);
        setFailed(true);
      } else if (payload === "Success") {
        setUpdating(false);
        setSucceeded(true);
      }
    }).then(
      (end) => {
        if (shown) unlisten = end;
        else end().catch(() => {});
      },
      () => {},
    );
    safeInvoke<Release | null>("plugin:updater|check").then(
      (release) => {
        if (shown && release && typeof release.body === "string" && release.body !== "") setChanges(release.body);
      },
      () => {},
    );
    return () => {
      shown = false;
      unlisten?.().catch(() => {});
    };
  }, []);

  const startUpdate = () => {
    setUpdating(true);
    safeInvoke("start_update").catch(() => {});
  };
  const cancel = () => {
    safeInvoke("plugin:window|close", { label: window.__WINDOW_LABEL__ ?? "update" }).catch(() => {});
  };
  const restart = () => {
    safeInvoke("plugin:process|restart").catch(() => {});
  };

  let card;
  let buttons;
  if (succeeded) {
    card = (
      <Card>
        <Column>
          <StatusCircle size={32} color={colors.salesOrdersGreen}>
            <Icons.Checkmark size={IconSize.S32} color={colors.white} />
          </StatusCircle>
          <VerticalSpacing size={Spacing.Single} />
          <Heading color={colors.charcoal}>Bravik Print Helper is now up to date!</Heading>
          <VerticalSpacing size={Spacing.Single} />
          <Paragraph.W5Regular>You are ready to begin printing labels.</Paragraph.W5Regular>
        </Column>
      </Card>
    );
    buttons = (
      <Button variant="destructive" onClick={restart}>
        Close
      </Button>
    );
  } else if (failed) {
    card = (
      <Card>
        <Column>
          <StatusCircle size={32} color={colors.error}>
            <Icons.Delete size={IconSize.S32} color={colors.white} />
          </StatusCircle>
          <VerticalSpacing size={Spacing.Single} />
          <Heading color={colors.charcoal}>There was an error while updating!</Heading>
        </Column>
      </Card>
    );
    buttons = (
      <>
        <Button variant="destructive" onClick={cancel}>
          Cancel
        </Button>
        <Gap />
        <Button variant="primary" onClick={startUpdate}>
          Try again?
        </Button>
      </>
    );
  } else if (updating) {
    card = (
      <NarrowCard>
        <Heading color={colors.charcoal}>Updating...</Heading>
      </NarrowCard>
    );
    buttons = null;
  } else {
    card = (
      <Card>
        <Column>
          <Heading color={colors.charcoal}>There’s a new update available!</Heading>
          <Heading color={colors.charcoal}>Would you like to update now?</Heading>
          <VerticalSpacing size={Spacing.Single} />
          <Changes>
            <Paragraph.W5Regular>Changes:</Paragraph.W5Regular>
            <VerticalSpacing size={Spacing.Single} />
            <List>
              <li>{changes || DEFAULT_CHANGES}</li>
            </List>
          </Changes>
        </Column>
      </Card>
    );
    buttons = (
      <>
        <Button variant="destructive" onClick={cancel}>
          Cancel
        </Button>
        <Gap />
        <Button variant="primary" onClick={startUpdate}>
          Update
        </Button>
      </>
    );
  }

  return (
    <Page>
      <BackgroundLottie />
      {card}
      <Footer role="toolbar">{buttons}</Footer>
    </Page>
  );
}
