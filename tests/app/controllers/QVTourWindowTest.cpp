/*
 * Tests the first-run tour, built by makeTourController, whose view is a QVTourWindow with six
 * pages in a tab view. The first test clicks Next, Previous and Skip and checks the page index,
 * the controller's step() and the page-count label. It also checks that showing the tour again
 * starts over. The second test uses only the Return key on whatever has focus. It checks that each
 * page's forward button is the default and sits in the same place, and that the "Step n of 6" text
 * reads as one string.
 */
#include "app/startup/QVTourWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "platform/gui/StringTable.h"
#include "support/QtTestApp.h"

TESSARO_QT_TEST_APP();

namespace {

TEST(QVTourWindow, ButtonsStepThroughThePagesAndShowingAgainStartsOver) {
    // Keys come back wrapped in angle brackets, which is why the button reads "<next>".
    auto tour = makeTourController([](const std::string& key) { return "<" + key + ">"; });
    auto& window = dynamic_cast<QVTourWindow&>(tour->view());
    ASSERT_EQ(window.tabView()->count(), 6);

    tour->show();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.tabView()->currentIndex(), 0);
    EXPECT_EQ(window.noOfStepsLabel()->text(), "6");
    // The count label already holds "6" on the first page, but stays hidden there.
    EXPECT_TRUE(window.noOfStepsLabel()->isHidden());
    EXPECT_EQ(window.step4NextButton()->text(), "<next>");
    EXPECT_TRUE(window.step4SkipButton()->isEnabled());
    EXPECT_FALSE(window.step4SkipButton()->isHidden());

    QTest::mouseClick(window.nextButton(0), Qt::LeftButton);
    EXPECT_EQ(window.tabView()->currentIndex(), 1);
    EXPECT_FALSE(window.noOfStepsLabel()->isHidden());
    QTest::mouseClick(window.previousButton(1), Qt::LeftButton);
    EXPECT_EQ(window.tabView()->currentIndex(), 0);
    EXPECT_TRUE(window.noOfStepsLabel()->isHidden());

    // Four clicks, from page 0 through page 3, reach index 4, and step() matches the index.
    // step5SkipButton belongs to that page, since the step names count from one.
    for (int page = 0; page < 4; ++page) QTest::mouseClick(window.nextButton(page), Qt::LeftButton);
    EXPECT_EQ(window.tabView()->currentIndex(), 4);
    EXPECT_EQ(tour->step(), 4);
    QTest::mouseClick(window.step5SkipButton(), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());

    // The tour again: first page, step 0, label hidden, and one step is one page.
    tour->show();
    EXPECT_TRUE(window.isVisible());
    // Showing the tour again resets it to step 0, and a Next then Previous returns to that same
    // step.
    EXPECT_EQ(tour->step(), 0);
    EXPECT_EQ(window.tabView()->currentIndex(), 0);
    EXPECT_TRUE(window.noOfStepsLabel()->isHidden());
    QTest::mouseClick(window.nextButton(0), Qt::LeftButton);
    QTest::mouseClick(window.previousButton(1), Qt::LeftButton);
    EXPECT_EQ(tour->step(), 0);
    EXPECT_TRUE(window.noOfStepsLabel()->isHidden());
}

// Return alone walks the tour from its first page to its end; every page
// but the last offers Skip, a page count shows from the second page on, and
// the forward button (Next, then Done) stays in one place throughout.
TEST(QVTourWindow, ReturnAloneWalksTheTourToItsEnd) {
    auto tour =
        makeTourController([](const std::string& key) { return platform::localizedString(key); });
    auto& window = dynamic_cast<QVTourWindow&>(tour->view());
    tour->show();
    ASSERT_TRUE(window.isVisible());
    QCoreApplication::processEvents();
    const auto placeOf = [&](QPushButton* b) {
        return QRect(b->mapTo(&window, QPoint(0, 0)), b->size());
    };
    // The forward button's rectangle on the first page is the place every later Next, and finally
    // Done, must match.
    const QRect forward = placeOf(window.nextButton(0));
    for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE(page);
        ASSERT_EQ(window.tabView()->currentIndex(), page);
        const bool last = page == 5;
        QPushButton* ahead = last ? window.doneButton() : window.nextButton(page);
        EXPECT_TRUE(ahead->isDefault());
        EXPECT_EQ(placeOf(ahead), forward);
        // On the last page, && stops before skipButton is called, so both sides are false. On
        // every other page this requires Skip to be visible.
        EXPECT_EQ(!last && window.skipButton(page)->isVisible(), !last);
        const std::string count = window.stepLabel()->text().toStdString() + " " +
                                  window.noOfStepsLabel()->text().toStdString();
        // The text reads "Step 1 of 6" even on page 0, where both labels are hidden.
        EXPECT_EQ(count, "Step " + std::to_string(page + 1) + " of 6");
        if (page > 0) {
            // Shown as one text: one space between the two labels' texts.
            window.layout()->activate();
            const QFontMetrics fm = window.stepLabel()->fontMetrics();
            EXPECT_EQ(window.noOfStepsLabel()->x() - window.stepLabel()->x() -
                          fm.horizontalAdvance(window.stepLabel()->text()),
                      fm.horizontalAdvance(QLatin1Char(' ')));
        }
        EXPECT_EQ(window.noOfStepsLabel()->isVisible(), page > 0);
        EXPECT_EQ(window.stepLabel()->isVisible(), page > 0);
        QWidget* focus = window.focusWidget() ? window.focusWidget() : &window;
        // Return on the focused widget triggers the default button; on the last page that is Done,
        // which closes the window.
        QTest::keyClick(focus, Qt::Key_Return);
    }
    EXPECT_FALSE(window.isVisible());  // Done ended it
}

}  // namespace
