/* Ids of the dialog templates and their controls, shared by qmr517.rc and the
 * dialog code. Plain #defines only: the resource compiler reads this file. */
#ifndef QMR517_RESOURCE_IDS_H
#define QMR517_RESOURCE_IDS_H

/* Templates. */
#define IDD_CONFIG 100
#define IDD_ABOUT 101

/* Configuration dialog (template 100). */
#define IDC_OK 1
#define IDC_CANCEL 2
#define IDC_ABOUT 1000
#define IDC_HELP 1001
#define IDC_BASE_ADDRESS 1003
#define IDC_RANGE_NOTE 1005
#define IDC_MAX_FREQ_LABEL 1006
#define IDC_INTERRUPT 1007
#define IDC_EDGE_POSITIVE 600
#define IDC_EDGE_NEGATIVE 601

/* Per channel: filter check box, frequency edit, "Hz" label, channel label. */
#define IDC_FILTER0 1002
#define IDC_FILTER1 1008
#define IDC_FILTER2 1010
#define IDC_FILTER3 1012
#define IDC_FILTER4 1014
#define IDC_FILTER5 1016
#define IDC_FREQ0 105
#define IDC_FREQ1 106
#define IDC_FREQ2 107
#define IDC_FREQ3 108
#define IDC_FREQ4 109
#define IDC_FREQ5 110
#define IDC_HZ0 1004
#define IDC_HZ1 1009
#define IDC_HZ2 1011
#define IDC_HZ3 1013
#define IDC_HZ4 1015
#define IDC_HZ5 1017
#define IDC_CH0 1018
#define IDC_CH1 1019
#define IDC_CH2 1020
#define IDC_CH3 1021
#define IDC_CH4 1022
#define IDC_CH5 1023

/* About dialog (template 101). */
#define IDC_ABOUT_TITLE 101

#endif
